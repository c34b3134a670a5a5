#pragma once

// `orra-agent check`'s look at the cloud from this machine, the way the agent dials it: the
// domain resolved, a TCP connection within a time-out, a TLS handshake against the system's
// trust (SSL_CERT_FILE included, as the agent's) with the host name checked, and the Date of the
// cloud's answer to a HEAD request to compare the clocks.

#include <chrono>
#include <string>

#include "agent/health_checks.h"

namespace orra::agent {

// `domain` is the agent's key: "HOST" or "HOST:PORT" (443 when absent). Each step runs only when
// the one before succeeded; every wait ends within `timeout`.
CloudProbe ProbeCloud(const std::string& domain, std::chrono::milliseconds timeout);

// The Date header of an HTTP answer's head, as Unix seconds; nothing when absent or unreadable.
std::optional<int64_t> ParseHttpDate(std::string_view head);

}  // namespace orra::agent
