/*
 * Creates each named logger once, on first call, and returns that same logger afterward.
 */
#include "core/core_log.h"

namespace orra::core {

log::Logger& UtilsLog() {
  static log::Logger& logger = log::New("lib_utils");
  return logger;
}

log::Logger& UpdaterLog() {
  static log::Logger& logger = log::New("lib_updater");
  return logger;
}

}  // namespace orra::core
