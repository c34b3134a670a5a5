#include "provision.h"

namespace orra::provision {

base::Result<DeviceKeys> WriteKeys(const Options&) { return base::Fail(base::Error::New("device keys are not provisioned by this build")); }

}  // namespace orra::provision
