#pragma once

// The client end of the logon channel (orra-logon, tests, benchmarks): the same framing and
// stages as the server.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "logon/protocol/channel.h"
#include "logon/protocol/framing.h"
#include "platform/local_socket.h"

namespace orra::logon {

// Dial refused a server that runs under a uid it does not trust.
const base::Error& ErrUntrustedServer();

// The agent runs as root. Code loaded into another program (the PAM module) trusts this uid and
// nothing else: that program's environment and files may belong to whoever started it.
inline constexpr uid_t kAgentUid = 0;

// For our own programs (orra-logon, orra-agent status, tests, benchmarks): root, and the owner
// of the agent's data folder as their environment names it, so an agent run by an unprivileged
// user for testing is reachable. Defined apart from the client so that the PAM module, which
// never calls it, carries no environment lookup.
std::set<uid_t> TrustedServerUids();

class Client {
 public:
  // Connects to the server at `path`; every later read and write is bounded by `timeout`.
  // Before anything is sent the server's uid must be in `trustedServers`: anyone can listen on
  // a path they can write, and a false server would collect proofs to guess passwords offline
  // or sign a caller in with a password of its own choosing.
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& path,
                                                    std::chrono::milliseconds timeout,
                                                    const std::set<uid_t>& trustedServers);
  // The same, trusting TrustedServerUids(); for our own programs only.
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& path,
                                                    std::chrono::milliseconds timeout);

  // Messages through the stages added so far.
  base::Result<std::optional<std::string>> Read() { return pipe_.Read(); }
  base::Error Write(std::string_view message) { return pipe_.Write(message); }

  // Sends one request envelope and reads the answer; a closed stream is an error.
  base::Result<std::string> Call(std::string_view action, const base::json::Raw& data);

  // Bounds every later read and write by `timeout` instead of the one given to Dial.
  base::Error SetTimeout(std::chrono::milliseconds timeout) {
    return connection_->SetTimeout(timeout);
  }

  // Encrypts every later message with `key` (inside the stages already added).
  base::Error AddKey(std::string_view key);

  platform::LocalConnection& connection() { return *connection_; }

 private:
  explicit Client(std::unique_ptr<platform::LocalConnection> connection);

  std::unique_ptr<platform::LocalConnection> connection_;
  FramedChannel base_;
  ChannelPipe pipe_;
};

}  // namespace orra::logon
