#pragma once

// The system facts the cloud is told: one stateless Manager whose operations each read their
// source afresh. Sources are Linux's (see platform/system_info.h, firmware.h, block_device.h,
// network_interfaces.h, system_volume.h); the value forms are the ones the reports rely on.
// None of the sources asks another process (no D-Bus, no udev query); the one that can hang,
// statvfs of "/", is bounded by RunWithin (bounded.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"

namespace orra::device {

struct cpuInfo {
  std::string Name;
  uint32_t PhysicalCores = 0;
  uint32_t LogicalCores = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("name", &cpuInfo::Name),
                           base::Field("physical_cores", &cpuInfo::PhysicalCores),
                           base::Field("logical_cores", &cpuInfo::LogicalCores));
  }
};

struct osInfo {
  std::string Name;
  std::string Version;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("name", &osInfo::Name),
                           base::Field("version", &osInfo::Version));
  }
};

struct hwIdInfo {
  std::string SN;
  std::string Uuid;
  // Where each came from; not part of the record's JSON.
  std::string_view SNSource;
  std::string_view UuidSource;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("sn", &hwIdInfo::SN), base::Field("uuid", &hwIdInfo::Uuid));
  }
};

struct storageInfo {
  int64_t Total = 0;
  int64_t Usage = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("total", &storageInfo::Total),
                           base::Field("usage", &storageInfo::Usage));
  }
};

class Manager {
 public:
  // gethostname.
  base::Result<std::string> Hostname();
  // Name from /proc/cpuinfo (a missing name is logged and left empty); cores from sysfs.
  base::Result<cpuInfo> CpuInfo();
  // "Linux": the system this build runs on.
  std::string Platform();
  // os-release PRETTY_NAME and VERSION_ID.
  base::Result<osInfo> OsInfo();
  // Total physical memory in bytes.
  base::Result<uint64_t> Memory();
  // SMBIOS System Information: serial number and UUID text; empty when there is no Type 1.
  // A machine without SMBIOS tables (many virtual machines and containers, ARM boards) gives
  // the device signature's UUID (/sys/class/dmi/id, else the machine id) in upper case, and
  // the first serial of /sys/class/dmi/id/product_serial and the device tree's serial-number
  // (else empty). A source that is there but cannot be read is an error.
  base::Result<hwIdInfo> HwIdInfo();
  // The moment of the last boot, seconds since the Unix epoch.
  base::Result<uint64_t> Uptime();
  // Size and use of the file system mounted at "/".
  base::Result<storageInfo> StorageInfo();
  // Whether "/" sits on dm-crypt; false without error when no disk holds "/".
  base::Result<bool> IsDiskEncrypted();
  // The first IPv4 address, not loopback, of the interfaces that are up; empty when none.
  base::Result<std::string> PrimaryIP();
  // The UUID of the file system mounted at "/".
  base::Result<std::string> GetSystemVolumeUuid();
};

}  // namespace orra::device
