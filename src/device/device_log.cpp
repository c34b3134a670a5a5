/*
 * Creates each named logger once, on first use, and hands out the same reference afterwards.
 */
#include "device/device_log.h"

namespace orra::device {

log::Logger& SystemLog() {
  static log::Logger& logger = log::New("lib_system");
  return logger;
}

log::Logger& DeviceUuidLog() {
  static log::Logger& logger = log::New("lib_device_uuid");
  return logger;
}

}  // namespace orra::device
