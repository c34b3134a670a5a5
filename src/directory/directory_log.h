#pragma once

#include "log/logger.h"

namespace orra::directory {

// "lib_handler": the sync engine and the cloud message handlers.
log::Logger& HandlerLog();

}  // namespace orra::directory
