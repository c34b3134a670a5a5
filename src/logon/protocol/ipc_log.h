#pragma once

#include "log/logger.h"

namespace orra::logon {

// "lib_ipc": the pipe server, the framing and the handshake.
log::Logger& IpcLog();

}  // namespace orra::logon
