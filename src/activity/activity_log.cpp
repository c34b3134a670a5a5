/*
 * Returns one shared logger for activity recording, created on first call.
 */
#include "activity/activity_log.h"

namespace orra::activity {

log::Logger& ActivityLog() {
  static log::Logger& l = log::New("lib_activity_service");
  return l;
}

}  // namespace orra::activity
