#pragma once

#include <chrono>

#include "base/error.h"
#include "cloud/message_connection.h"

namespace orra::cloud::testing {

// Reads one message; when none arrives within `limit` the connection is closed, so a lost
// frame fails the test instead of hanging it.
base::Result<IncomingMessage> ReadWithin(
    ConnectionInterface& conn, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace orra::cloud::testing
