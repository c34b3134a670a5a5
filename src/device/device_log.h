#pragma once

#include "log/logger.h"

namespace orra::device {

// "lib_system": the system facts.
log::Logger& SystemLog();
// "lib_device_uuid": the device signature.
log::Logger& DeviceUuidLog();

}  // namespace orra::device
