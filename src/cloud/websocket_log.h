#pragma once

#include "log/logger.h"

namespace orra::cloud {

// "lib_websocket": the signed connection and the conversation.
log::Logger& WebsocketLog();

}  // namespace orra::cloud
