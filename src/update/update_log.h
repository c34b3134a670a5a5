#pragma once

#include "log/logger.h"

namespace orra::update {

// "lib_auto_update": the installer update.
log::Logger& UpdateLog();

}  // namespace orra::update
