/*
 * Gathers machine facts: the CPU model from cpuinfo, physical and logical core counts from sysfs
 * topology, total RAM, the OS release names, the boot time from /proc/stat, and file system usage.
 * Text sources go through ReadSysFile with paths given by the caller, so tests can point them at
 * files they write. Small local parsers pull values out of key/value lines and expand CPU range
 * lists.
 */
#include "platform/system_info.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <set>
#include <utility>

#include "base/text.h"
#include "platform/linux/sysfs.h"

namespace orra::platform {
namespace {

// "KEY=value" lines (os-release) or "key : value" lines (cpuinfo): the value of the first
// line whose key is `key`, or nothing.
std::optional<std::string> valueOf(std::string_view content, std::string_view key, char sep) {
  // The first match wins; lines without the separator are skipped, and the key is trimmed before
  // comparing, so "model name\t: x" matches "model name".
  for (const std::string& line : base::Split(content, "\n")) {
    const size_t at = line.find(sep);
    if (at == std::string::npos || base::TrimSpace(std::string_view(line).substr(0, at)) != key)
      continue;
    return std::string(base::TrimSpace(std::string_view(line).substr(at + 1)));
  }
  return std::nullopt;
}

// os-release values may be quoted with " or ' and use shell escapes.
std::string unquote(std::string value) {
  // Quotes are removed only when both ends hold the same quote character; any other value is
  // returned untouched.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
      // A backslash is dropped and the character after it is kept. A backslash right before the
      // closing quote stays literal. 'Arch \"rolling\"' becomes Arch "rolling".
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return value;
}

// A CPU list such as "0-3,5,7-8".
base::Result<std::vector<unsigned>> parseCpuList(std::string_view list) {
  std::vector<unsigned> cpus;
  for (const std::string& part : base::Split(base::TrimSpace(list), ",")) {
    // Empty parts are skipped, so an online file holding only "\n" gives an empty list.
    if (part.empty()) continue;
    const size_t dash = part.find('-');
    auto first = base::ParseInt(part.substr(0, dash));
    // A part without a dash is a range of one, so "0-3,5,7-8" gives 0,1,2,3,5,7,8.
    auto last = dash == std::string::npos ? first : base::ParseInt(part.substr(dash + 1));
    // Negative starts, reversed ranges such as "3-1", and spans over 65536 fail the whole list,
    // which bounds how many entries one part can push.
    if (!first || !last || *first < 0 || *last < *first || *last - *first > 65536) {
      return base::Fail(base::Errorf("bad CPU list '{}'", list));
    }
    for (int64_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<unsigned>(cpu));
  }
  return cpus;
}

}  // namespace

base::Result<std::string> CpuModelName(const std::string& cpuinfo) {
  ORRA_ASSIGN_OR_RETURN(const std::string content, ReadSysFile(cpuinfo));
  auto name = valueOf(content, "model name", ':');
  if (!name) return base::Fail(base::Errorf("no model name in {}", cpuinfo));
  return *name;
}

base::Result<CpuCores> CpuCoreCounts(const std::string& cpu_folder) {
  ORRA_ASSIGN_OR_RETURN(const std::string online, ReadSysFile(cpu_folder + "/online"));
  ORRA_ASSIGN_OR_RETURN(const std::vector<unsigned> cpus, parseCpuList(online));
  if (cpus.empty()) return base::Fail(base::Error::New("no cpu info"));
  // Distinct (package, core) pairs count physical cores; the package is part of the key because
  // two packages reuse the same core ids.
  std::set<std::pair<std::string, std::string>> cores;
  for (unsigned cpu : cpus) {
    const std::string topology = fmt::format("{}/cpu{}/topology/", cpu_folder, cpu);
    // A CPU without topology (some virtual machines) counts as a core of its own.
    auto package = ReadSysValue(topology + "physical_package_id");
    auto core = ReadSysValue(topology + "core_id");
    if (package && core) {
      cores.emplace(*package, *core);
    } else {
      // The "cpu" package name gives each CPU without topology its own pair, so each such CPU adds
      // one physical core.
      cores.emplace("cpu", std::to_string(cpu));
    }
  }
  // Physical is the number of distinct pairs, logical the number of online CPUs: "0-7" with core
  // ids 0-3 used twice gives {4, 8}.
  return CpuCores{static_cast<uint32_t>(cores.size()), static_cast<uint32_t>(cpus.size())};
}

std::string LiveCpuFolder() { return SysfsRoot() + "/devices/system/cpu"; }

base::Result<uint64_t> TotalMemory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return base::Fail(base::ErrnoError("sysinfo", errno));
  // totalram is counted in units of mem_unit bytes, so the product is bytes, widened to 64 bits
  // before multiplying.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

base::Result<OsRelease> ReadOsRelease(const std::string& path) {
  auto content = ReadSysFile(path.empty() ? "/etc/os-release" : path);
  // /usr/lib/os-release is tried only when the caller gave no path and /etc/os-release is absent;
  // an explicit path gets no fallback.
  if (!content && path.empty() && IsAbsent(content.error())) {
    content = ReadSysFile("/usr/lib/os-release");
  }
  if (!content) return base::Fail(content.error());
  OsRelease release;
  // Keys missing from the file leave empty strings rather than failing.
  release.pretty_name = unquote(valueOf(*content, "PRETTY_NAME", '=').value_or(""));
  release.version_id = unquote(valueOf(*content, "VERSION_ID", '=').value_or(""));
  return release;
}

base::Result<uint64_t> BootTime(const std::string& proc_stat) {
  ORRA_ASSIGN_OR_RETURN(const std::string content, ReadSysFile(proc_stat));
  for (const std::string& line : base::Split(content, "\n")) {
    if (line.rfind("btime ", 0) != 0) continue;
    // Skips the six characters of "btime " and parses the seconds that follow.
    auto seconds = base::ParseInt(base::TrimSpace(std::string_view(line).substr(6)));
    // A value that does not parse or is not positive keeps the search going, and ends in the error
    // below if no other btime line follows.
    if (seconds && *seconds > 0) return static_cast<uint64_t>(*seconds);
  }
  return base::Fail(base::Errorf("no boot time in {}", proc_stat));
}

base::Result<FileSystemUsage> StatFileSystem(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0)
    return base::Fail(base::ErrnoError("statvfs " + path, errno));
  // Block counts times the fragment size give bytes; used is total minus f_bfree.
  const auto total = static_cast<int64_t>(st.f_blocks * st.f_frsize);
  const auto free = static_cast<int64_t>(st.f_bfree * st.f_frsize);
  return FileSystemUsage{total, total - free};
}

}  // namespace orra::platform
