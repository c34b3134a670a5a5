#pragma once

// The actions of the logon channel besides `auth`, their table by device status and the
// dispatch of one request to its handler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "core/flags.h"
#include "logon/protocol/action_records.h"
#include "logon/protocol/channel.h"
#include "logon/protocol/envelope.h"
#include "logon/request.h"
#include "vault/protector.h"

namespace orra::logon {

// What a handler may look at besides the request's data: the connection (to notice a client
// that went away) and the connection's stop.
struct CallContext {
  IChannel& channel;
  std::stop_token stop;
  // The name whose password was proved on the connection; empty before that.
  std::string_view user;
};

class IHandler {
 public:
  virtual ~IHandler() = default;
  // Called once the answer of a Handle call has been written (or failed to be).
  virtual void AfterHandle(const Response& response) = 0;
  virtual Response Handle(const base::json::Raw& data, const CallContext& context) = 0;
};

// What the handlers use; agent wiring passes the process's own, tests their fakes.
struct ActionLinks {
  core::FlagWatcher* flags = nullptr;
  // Closes the current cloud connection.
  std::function<void()> closeCloudConnection;
  // The agent's stop: ends every wait of set_connected.
  std::stop_token agent_stop;
  // The r key sealed with the master key, and its unsealing.
  std::function<base::Result<std::string>()> sealedRandomKey;
  std::function<base::Result<std::unique_ptr<vault::Protector>>(std::string_view)> masterDecrypt;
  std::function<bool()> masterKeyReady;
  std::function<void()> notifyErrorFired;
  std::function<void(uint64_t id, int level, std::chrono::system_clock::time_point time,
                     std::string actor, std::string event, std::vector<std::string> args)>
      addToCache;
  // Makes the local account of a directory user at its first sign-in; unset where accounts
  // are not made at sign-in (the action is then not offered).
  std::function<base::Error(const std::string& username)> createAccount;
};

// A handler without state or after-step, over the router's collaborators.
class StatelessHandler : public IHandler {
 public:
  explicit StatelessHandler(const ActionLinks& links) : links_(links) {}
  void AfterHandle(const Response&) override {}

 protected:
  const ActionLinks& links_;
};

class SetConnectedHandler final : public StatelessHandler {
 public:
  using StatelessHandler::StatelessHandler;
  // Waits without a time limit for the cloud connection to come or go, but gives up when the
  // client goes away or the agent stops (answering code 1 "internal error").
  Response Handle(const base::json::Raw& data, const CallContext& context) override;

 private:
  // True once the flag has the wanted value; false when the wait was given up.
  bool waitFor(core::Flag flag, bool wanted, const CallContext& context);
};

// Hands out the r key. Overlapping requests share one decryption; the key is wiped once the
// last of them has been answered.
class GetRandomKeyHandler final : public IHandler {
 public:
  explicit GetRandomKeyHandler(const ActionLinks& links) : links_(links) {}
  Response Handle(const base::json::Raw& data, const CallContext& context) override;
  void AfterHandle(const Response& response) override;

  // For tests: how many times the key was unsealed, and whether it is held now.
  int Decryptions() const;
  bool HoldsKey() const;

 private:
  const ActionLinks& links_;
  mutable base::Mutex mux_;
  std::unique_ptr<vault::Protector> random_key_ GUARDED_BY(mux_);
  uint32_t ref_count_ GUARDED_BY(mux_) = 0;
  int decryptions_ GUARDED_BY(mux_) = 0;
};

class CheckWebsocketConnectedHandler final : public StatelessHandler {
 public:
  using StatelessHandler::StatelessHandler;
  Response Handle(const base::json::Raw& data, const CallContext& context) override;
};

class CheckMasterKeyHandler final : public StatelessHandler {
 public:
  using StatelessHandler::StatelessHandler;
  Response Handle(const base::json::Raw& data, const CallContext& context) override;
};

class CheckLoginHandler final : public StatelessHandler {
 public:
  using StatelessHandler::StatelessHandler;
  Response Handle(const base::json::Raw& data, const CallContext& context) override;
};

class AddActivityHandler final : public StatelessHandler {
 public:
  using StatelessHandler::StatelessHandler;
  Response Handle(const base::json::Raw& data, const CallContext& context) override;
};

// Makes the local account of the user who has just proved the password on this connection, and
// of no one else.
class CreateAccountHandler final : public StatelessHandler {
 public:
  using StatelessHandler::StatelessHandler;
  Response Handle(const base::json::Raw& data, const CallContext& context) override;
};

struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
};

// The action table of one server, shared by its connections and never changed.
class Router {
 public:
  Router(ActionLinks links, std::string_view deviceStatus);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Answers one request whose action is not `auth` with exactly one message.
  void Dispatch(bool authenticated, const Request& request, IChannel& channel, std::stop_token stop,
                std::string_view user = {}) const;

  const std::map<std::string, Config, std::less<>>& routeMap() const { return route_map_; }

 private:
  const ActionLinks links_;  // the handlers refer to it
  std::map<std::string, Config, std::less<>> route_map_;
};

// The table for a device status: set_connected always; the other actions unless the device is
// removed, restricted, duplicated or changed (create_account only where accounts are made at
// sign-in).
std::shared_ptr<const Router> getIpcRouteMap(std::string_view deviceStatus, ActionLinks links);

// The request entry point's handlers: the handshake, and dispatch through `router`.
ServerHandlers MakeServerHandlers(HandshakeHandler handshake, std::shared_ptr<const Router> router);

}  // namespace orra::logon
