#pragma once

// The request entry point of a logon connection: parse the envelope, hand `auth` to the
// handshake and everything else to the router.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "logon/protocol/channel.h"
#include "logon/protocol/envelope.h"

namespace orra::logon {

// Runs the authentication steps over `channel` with the raw `data` of the `auth` request and
// returns the agreed 32-byte key. It answers the client itself, on success and on failure.
using HandshakeHandler = std::function<base::Result<std::string>(
    const base::json::Raw& data, IChannel& channel, std::stop_token stop)>;

// Answers one request whose action is not `auth` with exactly one Response on `channel`.
// `user` is the name whose password was proved on the connection (empty before that).
using RouterHandler =
    std::function<void(bool authenticated, const Request& request, IChannel& channel,
                       std::stop_token stop, std::string_view user)>;

struct ServerHandlers {
  HandshakeHandler handshake;
  RouterHandler router;
};

// The state of one connection, owned by its task.
struct Session {
  ChannelPipe& channel;
  const ServerHandlers& handlers;
  std::stop_token stop;
  bool authenticated = false;  // never cleared while the connection lasts
  std::string user;            // the name of the last handshake that succeeded
};

// Handles one received message (already through the connection's stages).
void HandleMessage(Session& session, std::string_view message);

}  // namespace orra::logon
