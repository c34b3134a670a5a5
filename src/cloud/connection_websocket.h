#pragma once

// A TLS WebSocket client connection on Boost.Beast. The stream lives on its own I/O thread,
// where Beast's asynchronous operations give the handshake its time limit; callers get the
// blocking ConnectionInterface on top.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cloud/connection_proxy.h"
#include "cloud/message_connection.h"

namespace orra::cloud {

struct DialOptions {
  std::string host;  // host name or IP literal, without brackets
  std::string port;
  std::string host_header;  // the Host of the upgrade request ("host[:port]")
  std::string target;       // the request URI
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<ProxyTarget> proxy;
  // Covers name resolution, TCP, the proxy tunnel, TLS and the upgrade together.
  std::chrono::milliseconds handshake_timeout{45000};
};

// Opens the connection: system trust roots (OpenSSL's default paths, so SSL_CERT_FILE
// applies) with host-name or IP verification, SNI for host names, no subprotocol, no
// compression. Pings are answered while a read is pending.
base::Result<std::unique_ptr<ConnectionInterface>> DialWebsocket(const DialOptions& options);

}  // namespace orra::cloud
