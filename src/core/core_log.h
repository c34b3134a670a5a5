#pragma once

#include "log/logger.h"

namespace orra::core {

// "lib_utils": configuration, device status and locks.
log::Logger& UtilsLog();
// "lib_updater": versioned migrations.
log::Logger& UpdaterLog();

}  // namespace orra::core
