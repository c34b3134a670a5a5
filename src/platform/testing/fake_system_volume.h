#pragma once

// A system volume for tests: gives the UUID it was told, and fails an operation on demand.

#include <string>

#include "platform/operation_failures.h"
#include "platform/system_volume.h"

namespace orra::platform::fake {

class FakeSystemVolume : public SystemVolume {
 public:
  enum class Op { kGetSystemVolumeUuid };

  explicit FakeSystemVolume(std::string uuid = "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b")
      : uuid_(std::move(uuid)) {}

  OperationFailures<Op>& failures() { return failures_; }

  base::Result<std::string> GetSystemVolumeUuid() override;

 private:
  const std::string uuid_;
  OperationFailures<Op> failures_;
};

}  // namespace orra::platform::fake
