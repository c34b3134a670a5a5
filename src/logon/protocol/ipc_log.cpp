/*
 * Returns the shared "lib_ipc" logger, which is created once on first use.
 */
#include "logon/protocol/ipc_log.h"

namespace orra::logon {

log::Logger& IpcLog() {
  static log::Logger& l = log::New("lib_ipc");
  return l;
}

}  // namespace orra::logon
