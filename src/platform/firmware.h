#pragma once

// The machine's firmware: its SMBIOS tables and the system UUID the firmware reports.
// A behavioural facility (see system_volume.h for the recipe): GetFirmware(), the scoped
// override ScopedFirmwareForTesting, and fake::FakeFirmware.

#include <string>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

class Firmware {
 public:
  virtual ~Firmware() = default;
  // The SMBIOS table behind an 8-byte header that the table walker reads: byte 0 calling method, 1
  // major version, 2 minor version, 3 DMI revision, 4..7 the table's length (little-endian), then
  // the structure table. Fails with an absent error (IsFirmwareAbsent) when the machine has no
  // tables (some virtual machines, containers).
  virtual base::Result<std::string> SmbiosTable() = 0;
  // The system UUID as the kernel prints it (8-4-4-4-12, lower case); absent as above.
  virtual base::Result<std::string> ProductUuid() = 0;
  // The system serial number as the kernel copied it from the tables; absent as above.
  virtual base::Result<std::string> ProductSerial() = 0;
  // The board's serial number from the device tree (ARM and other boards without SMBIOS);
  // absent as above.
  virtual base::Result<std::string> DeviceTreeSerial() = 0;
};

Firmware& GetFirmware();
Firmware& LiveFirmware();
using ScopedFirmwareForTesting = ScopedOverride<Firmware>;

// True when `err` says the source does not exist on this machine, as opposed to a failure to
// read one that does.
bool IsFirmwareAbsent(const base::Error& err);
// An absent error, for fakes and for sources that know the table is missing.
base::Error FirmwareAbsentError(std::string what);

}  // namespace orra::platform
