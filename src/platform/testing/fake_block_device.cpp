/*
 * Fake system disk: a fixed serial and a settable encryption flag, each read failing first when
 * its operation is switched to fail.
 */
#include "platform/testing/fake_block_device.h"

namespace orra::platform::fake {

void FakeSystemDisk::SetEncrypted(bool encrypted) {
  std::lock_guard lock(mu_);
  encrypted_ = encrypted;
}

base::Result<DiskIdentity> FakeSystemDisk::SystemDiskIdentity() {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kSystemDiskIdentity));
  // Takes no lock because the serial is const from construction.
  return DiskIdentity{serial_, "serial"};
}

base::Result<bool> FakeSystemDisk::IsRootEncrypted() {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kIsRootEncrypted));
  std::lock_guard lock(mu_);
  return encrypted_;
}

}  // namespace orra::platform::fake
