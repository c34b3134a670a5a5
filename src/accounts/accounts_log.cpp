/*
 * Makes the "lib_user_platform" logger once, on first use, and hands the platform's account
 * failure reports to it.
 */
#include "accounts/accounts_log.h"

#include "platform/account_api.h"

namespace orra::accounts {

log::Logger& UserPlatformLog() {
  static log::Logger& logger = []() -> log::Logger& {
    log::Logger& l = log::New("lib_user_platform");
    platform::SetAccountFailureReporter(
        [](std::string_view text) { ORRA_ERROR(UserPlatformLog(), "{}", text); });
    return l;
  }();
  return logger;
}

}  // namespace orra::accounts
