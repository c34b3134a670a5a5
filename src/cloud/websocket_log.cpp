/*
 * Creates the "lib_websocket" logger once, on the first call, and returns the same reference on
 * every later call.
 */
#include "cloud/websocket_log.h"

namespace orra::cloud {

log::Logger& WebsocketLog() {
  static log::Logger& l = log::New("lib_websocket");
  return l;
}

}  // namespace orra::cloud
