#pragma once

#include "log/logger.h"

namespace orra::accounts {

// "lib_user_platform": the account logic's logger, which also receives what the platform's
// account backends report.
log::Logger& UserPlatformLog();

}  // namespace orra::accounts
