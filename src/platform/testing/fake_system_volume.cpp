#include "platform/testing/fake_system_volume.h"

namespace orra::platform::fake {

void FakeSystemVolume::SetUuid(std::string uuid) {
  std::lock_guard lock(mu_);
  uuid_ = std::move(uuid);
}

base::Result<std::string> FakeSystemVolume::GetSystemVolumeUuid() {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kGetSystemVolumeUuid));
  std::lock_guard lock(mu_);
  return uuid_;
}

}  // namespace orra::platform::fake
