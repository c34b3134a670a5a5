/*
 * RegisterDevice ignores its arguments and always fails, unsupported here.
 */
#include "provision.h"

namespace orra::provision {

base::Error RegisterDevice(const Options&, const DeviceKeys&) { return base::Error::New("device registration is not supported by this build"); }

}  // namespace orra::provision
