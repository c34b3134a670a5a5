#pragma once

// A system disk for tests: the serial and encryption state it was told; a failure per
// operation on demand.

#include <mutex>
#include <string>

#include "platform/block_device.h"
#include "platform/operation_failures.h"

namespace orra::platform::fake {

class FakeSystemDisk : public SystemDisk {
 public:
  enum class Op { kSystemDiskIdentity, kIsRootEncrypted };

  explicit FakeSystemDisk(std::string serial = "S3EVNX0M123456") : serial_(std::move(serial)) {}

  void SetEncrypted(bool encrypted);
  OperationFailures<Op>& failures() { return failures_; }

  // The serial it was told, as a disk's "serial" file would give it.
  base::Result<DiskIdentity> SystemDiskIdentity() override;
  base::Result<bool> IsRootEncrypted() override;

 private:
  const std::string serial_;
  std::mutex mu_;
  bool encrypted_ = false;
  OperationFailures<Op> failures_;
};

}  // namespace orra::platform::fake
