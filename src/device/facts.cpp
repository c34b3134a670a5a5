/*
 * Implements the Manager's system facts by reading platform sources directly and reshaping their
 * results into the report records. Most methods forward one platform call, some logging failures
 * on the way. HwIdInfo falls back to the device signature's UUID sources and a serial search when
 * there is no SMBIOS table. The two disk queries go through RunWithin, so a hung file system ends
 * in the deadline error. PrimaryIP walks the interfaces in the order the system lists them,
 * turning raw address bytes into text with ipv4Of.
 */
#include "device/facts.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "device/bounded.h"
#include "device/device_log.h"
#include "device/signature.h"
#include "device/smbios.h"
#include "platform/block_device.h"
#include "platform/firmware.h"
#include "platform/network_interfaces.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/system_volume.h"

namespace orra::device {
namespace {

// IPv4 bytes of `ip` (4 bytes, or 16 of the form ::ffff:a.b.c.d); empty for anything else.
std::string ipv4Of(const std::string& ip) {
  // The first 12 bytes of an IPv4-mapped IPv6 address: ten zeros, then two 0xff bytes.
  static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (ip.size() == 4) return ip;
  // Any other 16-byte address, such as a global IPv6 one, gives empty, and PrimaryIP skips it.
  if (ip.size() == 16 && ip.compare(0, 12, std::string_view(kMapped, 12)) == 0) {
    return ip.substr(12);
  }
  return {};
}

base::Result<std::vector<platform::NetworkInterface>> listInterfaces() {
  auto list = platform::GetNetworkInterfaces().List();
  if (!list)
    return base::Fail(base::Wrapf(list.error(), "failed to get Primary IP, {}", list.error()));
  return list;
}

}  // namespace

base::Result<std::string> Manager::Hostname() { return platform::ComputerName(); }

base::Result<cpuInfo> Manager::CpuInfo() {
  cpuInfo info;
  // A read failure carries errno; a file without the name does not.
  auto name = platform::CpuModelName();
  // A missing name is logged and left empty rather than failing the call; only the core counts can
  // fail it.
  if (name) {
    info.Name = *name;
  } else if (name.error().Code().has_value()) {
    ORRA_WARN(SystemLog(), "open CentralProcessor: {}", name.error());
  } else {
    ORRA_WARN(SystemLog(), "get ProcessorNameString: {}", name.error());
  }
  ORRA_ASSIGN_OR_RETURN(const platform::CpuCores cores,
                        platform::CpuCoreCounts(platform::LiveCpuFolder()));
  info.PhysicalCores = cores.physical;
  info.LogicalCores = cores.logical;
  return info;
}

std::string Manager::Platform() { return "Linux"; }

base::Result<osInfo> Manager::OsInfo() {
  ORRA_ASSIGN_OR_RETURN(const platform::OsRelease release, platform::ReadOsRelease());
  // Empty fields are logged but still returned as a success.
  if (release.pretty_name.empty() && release.version_id.empty()) {
    ORRA_ERROR(SystemLog(), "OsInfo: no data");
  }
  return osInfo{release.pretty_name, release.version_id};
}

base::Result<uint64_t> Manager::Memory() {
  auto total = platform::TotalMemory();
  // The failure is logged and returned unchanged.
  if (!total) ORRA_ERROR(SystemLog(), "GlobalMemoryStatusEx: {}", total.error());
  return total;
}

base::Result<hwIdInfo> Manager::HwIdInfo() {
  auto raw = platform::GetFirmware().SmbiosTable();
  if (raw) {
    ORRA_ASSIGN_OR_RETURN(const SystemInformation info, ReadSystemInformation(*raw));
    // With a table, both values and both sources come from SMBIOS, and the dmi id and device tree
    // serials are never read.
    return hwIdInfo{info.serial, info.uuid, kSourceSmbios, kSourceSmbios};
  }
  // Only an absent table leads to the fallback; a table that is there but cannot be read is an
  // error, wrapped with this prefix.
  if (!platform::IsFirmwareAbsent(raw.error())) {
    return base::Fail(base::Wrapf(raw.error(), "GetSystemFirmwareTable dry run: {}", raw.error()));
  }
  // The device signature's own sources, so that both name the machine alike.
  ORRA_ASSIGN_OR_RETURN(const BiosUuid uuid, GetBiosUuid());
  // GetBiosUuid checks SMBIOS again, finds it absent, then tries product_uuid and the machine id;
  // its lower-case result is upper-cased here.
  hwIdInfo info{"", base::ToUpperAscii(uuid.uuid), "", uuid.source};
  const std::pair<std::string_view, base::Result<std::string> (platform::Firmware::*)()> serials[] =
      {{kSourceDmiId, &platform::Firmware::ProductSerial},
       {kSourceDeviceTree, &platform::Firmware::DeviceTreeSerial}};
  // The dmi id serial is tried before the device tree one. An absent source or an empty serial
  // moves on, any other failure is returned without wrapping, and with neither found SN and
  // SNSource stay empty.
  for (const auto& [source, read] : serials) {
    auto serial = (platform::GetFirmware().*read)();
    if (!serial && !platform::IsFirmwareAbsent(serial.error())) return base::Fail(serial.error());
    if (serial && !serial->empty()) {
      info.SN = std::move(*serial);
      info.SNSource = source;
      break;
    }
  }
  return info;
}

base::Result<uint64_t> Manager::Uptime() { return platform::BootTime(); }

base::Result<storageInfo> Manager::StorageInfo() {
  // A root on a stalled network file system would hold the reporter forever.
  auto usage = RunWithin<platform::FileSystemUsage>(kSourceTimeLimit,
                                                    [] { return platform::StatFileSystem("/"); });
  if (!usage) {
    ORRA_ERROR(SystemLog(), "GetDiskFreeSpaceEx '{}'", usage.error());
    return base::Fail(usage.error());
  }
  return storageInfo{usage->total, usage->used};
}

base::Result<bool> Manager::IsDiskEncrypted() {
  auto encrypted =
      RunWithin<bool>(kSourceTimeLimit, [] { return platform::GetSystemDisk().IsRootEncrypted(); });
  // Only the no-block-device error, even when wrapped, becomes false; the deadline error and every
  // other failure pass through.
  if (!encrypted && encrypted.error().Is(platform::ErrNoBlockDevice())) {
    ORRA_INFO(SystemLog(), "IsDiskEncrypted: no data");
    return false;
  }
  return encrypted;
}

base::Result<std::string> Manager::PrimaryIP() {
  auto list = listInterfaces();
  if (!list)
    return base::Fail(base::Wrapf(list.error(), "failed to get Primary IP, {}", list.error()));
  for (const platform::NetworkInterface& iface : *list) {
    if (!iface.up) continue;
    auto addresses = platform::GetNetworkInterfaces().Addresses(iface);
    // An interface whose addresses cannot be listed is logged and skipped, not fatal.
    if (!addresses) {
      ORRA_WARN(SystemLog(), "unable to enum addrs of {}", iface.name);
      continue;
    }
    for (const std::string& ip : *addresses) {
      const std::string v4 = ipv4Of(ip);
      // Only the first byte is checked, so any 127.x.x.x address counts as loopback. The casts
      // make fmt print each byte as a number, e.g. bytes C0 A8 01 0A give 192.168.1.10.
      if (v4.empty() || static_cast<uint8_t>(v4[0]) == 127) continue;
      return fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(v4[0]), static_cast<uint8_t>(v4[1]),
                         static_cast<uint8_t>(v4[2]), static_cast<uint8_t>(v4[3]));
    }
  }
  ORRA_WARN(SystemLog(), "no connected and valid net address");
  // Finding no address is a success with an empty string, not an error.
  return std::string();
}

base::Result<std::string> Manager::GetSystemVolumeUuid() {
  return platform::GetSystemVolume().GetSystemVolumeUuid();
}

}  // namespace orra::device
