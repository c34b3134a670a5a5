#include "provision.h"

namespace orra::provision {

base::Error WriteRandomDb(const Options&, const DeviceKeys&) { return base::Error::New("random.db is not provisioned by this build"); }

}  // namespace orra::provision
