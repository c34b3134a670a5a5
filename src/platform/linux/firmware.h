#pragma once

// Linux firmware tables: /sys/firmware/dmi/tables (the SMBIOS entry point and the structure
// table), /sys/class/dmi/id/product_uuid and product_serial (all readable by root only), and
// /sys/firmware/devicetree/base/serial-number.

#include <string>

#include "platform/firmware.h"

namespace orra::platform {

class LinuxFirmware : public Firmware {
 public:
  // `sysfs`: where sysfs is mounted.
  explicit LinuxFirmware(std::string sysfs) : sysfs_(std::move(sysfs)) {}
  base::Result<std::string> SmbiosTable() override;
  base::Result<std::string> ProductUuid() override;
  base::Result<std::string> ProductSerial() override;
  base::Result<std::string> DeviceTreeSerial() override;

 private:
  std::string sysfs_;
};

// The raw SMBIOS layout from the entry point (32-bit "_SM_" or 64-bit "_SM3_") and the table.
base::Result<std::string> SmbiosFromEntryPoint(std::string_view entry_point,
                                               std::string_view table);

}  // namespace orra::platform
