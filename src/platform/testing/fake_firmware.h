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
  enum class Op { kSmbiosTable, kProductUuid };

  // nullopt: the machine has no such source.
  void SetSmbiosTable(std::optional<std::string> raw);
  void SetProductUuid(std::optional<std::string> uuid);
  OperationFailures<Op>& failures() { return failures_; }

  base::Result<std::string> SmbiosTable() override;
  base::Result<std::string> ProductUuid() override;

 private:
  std::mutex mu_;
  std::optional<std::string> smbios_;
  std::optional<std::string> product_uuid_;
  OperationFailures<Op> failures_;
};

}  // namespace orra::platform::fake
