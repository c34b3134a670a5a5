#pragma once

#include "log/logger.h"

namespace orra::activity {

// "lib_activity_service": recording and upload of activity events.
log::Logger& ActivityLog();

}  // namespace orra::activity
