/*
 * Exposes the machine's firmware data read from a sysfs tree rooted at a configurable folder: the
 * SMBIOS structure table, the DMI product UUID and serial, and the device tree serial number.
 * SmbiosTable reads the entry point and the table, and SmbiosFromEntryPoint turns them into one
 * buffer with a versioned header in front of the table. LiveFirmware hands out one shared instance
 * built on the system's sysfs root.
 */
#include "platform/linux/firmware.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/linux/sysfs.h"

namespace orra::platform {
namespace {

// SMBIOS version bytes copied from the entry point into the header that SmbiosFromEntryPoint
// builds.
struct Version {
  uint8_t major;
  uint8_t minor;
  uint8_t revision;
};

// Picks the layout by anchor string and length. A "_SM3_" shorter than 0x18 bytes, a "_SM_"
// shorter than 0x1F bytes, or any other start fails with the byte count.
base::Result<Version> entryPointVersion(std::string_view ep) {
  auto byte = [&](size_t at) { return static_cast<uint8_t>(ep[at]); };
  // SMBIOS 3: "_SM3_", major at 7, minor at 8, document revision at 9.
  if (ep.size() >= 0x18 && ep.substr(0, 5) == "_SM3_") return Version{byte(7), byte(8), byte(9)};
  // SMBIOS 2: "_SM_", major at 6, minor at 7, BCD revision of the "_DMI_" part at 0x1E.
  if (ep.size() >= 0x1F && ep.substr(0, 4) == "_SM_") return Version{byte(6), byte(7), byte(0x1E)};
  return base::Fail(base::Errorf("unknown SMBIOS entry point ({} bytes)", ep.size()));
}

}  // namespace

base::Result<std::string> SmbiosFromEntryPoint(std::string_view entry_point,
                                               std::string_view table) {
  ORRA_ASSIGN_OR_RETURN(const Version version, entryPointVersion(entry_point));
  const uint32_t length = static_cast<uint32_t>(table.size());
  // Header: a zero byte, then major, minor and revision, each one byte.
  std::string raw = {0, static_cast<char>(version.major), static_cast<char>(version.minor),
                     static_cast<char>(version.revision)};
  // The table length follows as four little-endian bytes. A 0x1234-byte table gives 34 12 00 00. A
  // table over 4 GiB would wrap in the cast above.
  for (int shift = 0; shift < 32; shift += 8) raw += static_cast<char>((length >> shift) & 0xFF);
  raw.append(table);
  return raw;
}

// Only a missing entry point gets the "no SMBIOS tables" wrap. A failure to read DMI is returned
// unchanged.
base::Result<std::string> LinuxFirmware::SmbiosTable() {
  const std::string folder = sysfs_ + "/firmware/dmi/tables";
  auto entry_point = ReadSysFile(folder + "/smbios_entry_point");
  if (!entry_point && IsAbsent(entry_point.error())) {
    return base::Fail(base::Error::Wrap(
        entry_point.error(), fmt::format("this machine has no SMBIOS tables ({})", folder)));
  }
  // Errors other than absence, such as a permission failure, pass through unwrapped.
  if (!entry_point) return base::Fail(entry_point.error());
  ORRA_ASSIGN_OR_RETURN(const std::string table, ReadSysFile(folder + "/DMI"));
  return SmbiosFromEntryPoint(*entry_point, table);
}

base::Result<std::string> LinuxFirmware::ProductUuid() {
  return ReadSysValue(sysfs_ + "/class/dmi/id/product_uuid");
}

base::Result<std::string> LinuxFirmware::ProductSerial() {
  return ReadSysValue(sysfs_ + "/class/dmi/id/product_serial");
}

base::Result<std::string> LinuxFirmware::DeviceTreeSerial() {
  ORRA_ASSIGN_OR_RETURN(std::string serial,
                        ReadSysValue(sysfs_ + "/firmware/devicetree/base/serial-number"));
  // A device tree string property ends in NUL.
  serial.erase(std::find(serial.begin(), serial.end(), '\0'), serial.end());
  return serial;
}

Firmware& LiveFirmware() {
  // Built on the first call. Later calls share the same object and the same sysfs root.
  static LinuxFirmware firmware(SysfsRoot());
  return firmware;
}

bool IsFirmwareAbsent(const base::Error& err) { return IsAbsent(err); }

base::Error FirmwareAbsentError(std::string what) {
  return base::Error::WithCode(ENOENT, std::move(what));
}

}  // namespace orra::platform
