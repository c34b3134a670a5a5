#pragma once

// The `auth` handshake: four request/answer steps in which the agent plays the SRP server for a
// directory user and both ends agree on the key of the connection's encryption stage.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "accounts/local_accounts.h"
#include "accounts/user.h"
#include "base/error.h"
#include "base/json.h"
#include "core/flags.h"
#include "login/login_manager.h"
#include "logon/channel.h"
#include "logon/envelope.h"
#include "logon/request.h"
#include "logon/srp/srp.h"

namespace orra::logon {

// Byte strings of the handshake records travel as standard base64; nullopt is written as null
// (a failed answer), an empty string as "".
using Bytes64 = std::optional<std::string>;
Bytes64 ToBytes64(std::string_view bytes);
// The bytes of a field; null reads as no bytes, text that is not base64 fails.
base::Result<std::string> FromBytes64(const Bytes64& field);

struct authRequest {
  std::string username;
  static constexpr std::string_view kName = "ipc.authRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("username", &authRequest::username));
  }
};

struct authResponse : ResponseWithError {
  Bytes64 s_base64;
  std::string user_id;
  std::string hash_type;
  std::string hash_meta;
  static constexpr std::string_view kName = "ipc.authResponse";
  static constexpr auto Fields() {
    return std::tuple_cat(ResponseWithError::Fields(),
                          std::make_tuple(base::Field("s_base64", &authResponse::s_base64),
                                          base::Field("user_id", &authResponse::user_id),
                                          base::Field("hash_type", &authResponse::hash_type),
                                          base::Field("hash_meta", &authResponse::hash_meta)));
  }
};

struct exchangePartialKeyRequest {
  Bytes64 A_base64;
  static constexpr std::string_view kName = "ipc.exchangePartialKeyRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("A_base64", &exchangePartialKeyRequest::A_base64));
  }
};

struct exchangePartialKeyResponse : ResponseWithError {
  Bytes64 B_base64;
  static constexpr std::string_view kName = "ipc.exchangePartialKeyResponse";
  static constexpr auto Fields() {
    return std::tuple_cat(
        ResponseWithError::Fields(),
        std::make_tuple(base::Field("B_base64", &exchangePartialKeyResponse::B_base64)));
  }
};

struct challengeKeyRequest {
  Bytes64 M_base64;
  static constexpr std::string_view kName = "ipc.challengeKeyRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("M_base64", &challengeKeyRequest::M_base64));
  }
};

struct challengeKeyResponse : ResponseWithError {
  Bytes64 server_M_base64;
  static constexpr std::string_view kName = "ipc.challengeKeyResponse";
  static constexpr auto Fields() {
    return std::tuple_cat(
        ResponseWithError::Fields(),
        std::make_tuple(base::Field("server_M_base64", &challengeKeyResponse::server_M_base64)));
  }
};

struct doubleCheckRequest {
  bool check = false;
  static constexpr std::string_view kName = "ipc.doubleCheckRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("check", &doubleCheckRequest::check));
  }
};

struct doubleCheckResponse : ResponseWithError {
  static constexpr std::string_view kName = "ipc.doubleCheckResponse";
  static constexpr auto Fields() { return ResponseWithError::Fields(); }
};

// Sets the error of a step-1 answer from a user status other than "Active".
void setUserStatusError(ResponseWithError& response, std::string_view status);

// Seconds a sign-in waits for the cloud's record when login_timeout is not set.
inline constexpr int64_t kDefaultLoginTimeout = 5;

// The stored record of a user: the random.db row by name, then its verifier.db record.
base::Result<accounts::UserCtx> getUserInfo(const std::string& username);

class Handshake {
 public:
  using UserLookup = std::function<base::Result<accounts::UserCtx>(const std::string& username)>;
  using SystemAccountCheck = std::function<bool(std::string_view name)>;

  // The login manager gives the cloud's record; `flags` says whether the local records may
  // stand in when the cloud does not answer; `localLookup` reads them. `isSystemAccount` names
  // the local accounts nobody may sign into through the agent.
  explicit Handshake(login::ILoginManager& loginManager = login::DefaultLoginManager(),
                     const core::FlagWatcher& flags = core::agentFlags(),
                     UserLookup localLookup = getUserInfo,
                     SystemAccountCheck isSystemAccount = accounts::IsLocalSystemAccount)
      : loginManager_(loginManager),
        flags_(flags),
        localLookup_(std::move(localLookup)),
        isSystemAccount_(std::move(isSystemAccount)) {}

  // Steps 1 to 4 over `channel`; each step answers exactly once. Returns K.
  base::Result<std::string> srpHandshake(const base::json::Raw& data, IChannel& channel);

  // The steps, each answering once on every way out.
  base::Result<accounts::UserCtx> syncData(const base::json::Raw& data, IChannel& channel);
  base::Error exchangePartialKey(srp::SRP& srp, IChannel& channel);
  base::Error challengeKey(srp::SRP& srp, std::string_view identity, std::string_view saltText,
                           IChannel& channel);
  base::Error doubleCheck(IChannel& channel);

  // The handshake as the request entry point calls it.
  HandshakeHandler AsHandler();

 private:
  base::Result<accounts::UserCtx> lookUp(const std::string& username);

  login::ILoginManager& loginManager_;
  const core::FlagWatcher& flags_;
  const UserLookup localLookup_;
  const SystemAccountCheck isSystemAccount_;
};

}  // namespace orra::logon
