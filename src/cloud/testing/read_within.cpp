/*
 * Bounds a blocking read with a watchdog thread that closes the connection once the limit passes,
 * which makes ReadMessage fail.
 */
#include "cloud/testing/read_within.h"

#include <thread>

#include "base/cancel.h"

namespace orra::cloud::testing {

base::Result<IncomingMessage> ReadWithin(ConnectionInterface& conn,
                                         std::chrono::milliseconds limit) {
  std::jthread guard([&conn, limit](std::stop_token stop) {
    if (base::SleepFor(limit, stop)) conn.Close().IgnoreError();
  });
  // When the read returns, the jthread destructor requests stop and joins the watchdog.
  return conn.ReadMessage();
}

}  // namespace orra::cloud::testing
