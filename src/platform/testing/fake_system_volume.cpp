/*
 * Returns the UUID fixed at construction unless the operation is switched to fail.
 */
#include "platform/testing/fake_system_volume.h"

namespace orra::platform::fake {

base::Result<std::string> FakeSystemVolume::GetSystemVolumeUuid() {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kGetSystemVolumeUuid));
  return uuid_;
}

}  // namespace orra::platform::fake
