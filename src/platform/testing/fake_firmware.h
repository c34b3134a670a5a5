#pragma once

// Firmware for tests: the SMBIOS table and product UUID it was given (absent until given),
// and a failure per operation on demand.

#include <mutex>
#include <optional>
#include <string>

#include "platform/firmware.h"
#include "platform/operation_failures.h"

namespace orra::platform::fake {

class FakeFirmware : public Firmware {
 public:
  enum class Op { kSmbiosTable, kProductUuid, kProductSerial, kDeviceTreeSerial };

  // nullopt: the machine has no such source.
  void SetSmbiosTable(std::optional<std::string> raw);
  void SetProductUuid(std::optional<std::string> uuid);
  void SetProductSerial(std::optional<std::string> serial);
  void SetDeviceTreeSerial(std::optional<std::string> serial);
  OperationFailures<Op>& failures() { return failures_; }

  base::Result<std::string> SmbiosTable() override;
  base::Result<std::string> ProductUuid() override;
  base::Result<std::string> ProductSerial() override;
  base::Result<std::string> DeviceTreeSerial() override;

 private:
  std::mutex mu_;
  std::optional<std::string> smbios_;
  std::optional<std::string> product_uuid_;
  std::optional<std::string> product_serial_;
  std::optional<std::string> device_tree_serial_;
  OperationFailures<Op> failures_;
};

}  // namespace orra::platform::fake
