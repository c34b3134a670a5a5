/*
 * Hands out the installer update's single logger, created on first use.
 */
#include "update/update_log.h"

namespace orra::update {

log::Logger& UpdateLog() {
  static log::Logger& l = log::New("lib_auto_update");
  return l;
}

}  // namespace orra::update
