#pragma once

// Stateless reads of the system's own facts: processor, memory, operating system, boot time,
// file system usage. Each reads its source afresh; the paths default to the live system's and
// are parameters so tests can read made-up files.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orra::platform {

// The processor's marketing name: the first "model name" of /proc/cpuinfo.
base::Result<std::string> CpuModelName(const std::string& cpuinfo = "/proc/cpuinfo");

struct CpuCores {
  uint32_t physical = 0;  // distinct cores (package and core id) among the online CPUs
  uint32_t logical = 0;   // online CPUs
};
// From sysfs' CPU folder (<sysfs>/devices/system/cpu): "online" and each CPU's topology.
// Fails when no CPU is online.
base::Result<CpuCores> CpuCoreCounts(const std::string& cpu_folder);
std::string LiveCpuFolder();

// Total physical memory in bytes (sysinfo).
base::Result<uint64_t> TotalMemory();

struct OsRelease {
  std::string pretty_name;  // PRETTY_NAME, unquoted
  std::string version_id;   // VERSION_ID, unquoted
};
// os-release: /etc/os-release, else /usr/lib/os-release (the fallback when `path` is empty).
base::Result<OsRelease> ReadOsRelease(const std::string& path = "");

// The moment of the last boot, seconds since the Unix epoch ("btime" of /proc/stat).
base::Result<uint64_t> BootTime(const std::string& proc_stat = "/proc/stat");

struct FileSystemUsage {
  int64_t total = 0;  // bytes
  int64_t used = 0;   // bytes: total minus every free block, reserved ones included
};
base::Result<FileSystemUsage> StatFileSystem(const std::string& path = "/");

}  // namespace orra::platform
