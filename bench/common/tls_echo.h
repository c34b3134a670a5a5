#pragma once

// The floor of a round trip to the cloud: a raw Beast TLS WebSocket server on loopback that
// echoes each message, and one client connection to it. No signing, no envelope, no state file:
// the least any round trip over that stack can cost.

#include <memory>
#include <string>

namespace orra::bench {

class TlsEcho {
 public:
  // Serves with `server_cert`/`server_key`; the client trusts `ca_cert` only.
  TlsEcho(const std::string& ca_cert, const std::string& server_cert,
          const std::string& server_key);
  ~TlsEcho();
  TlsEcho(const TlsEcho&) = delete;
  TlsEcho& operator=(const TlsEcho&) = delete;

  // Sends `message` and reads it back.
  void Trip(const std::string& message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orra::bench
