#pragma once

// The `auth` handshake: four request/answer steps in which the agent plays the SRP server for a
// directory user and both ends agree on the key of the connection's encryption stage.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "accounts/user.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud_signin/login_manager.h"
#include "core/flags.h"
#include "logon/protocol/channel.h"
#include "logon/protocol/envelope.h"
#include "logon/protocol/handshake_records.h"
#include "logon/protocol/srp/srp.h"
#include "logon/request.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"

namespace orra::logon {

// Sets the error of a step-1 answer from a user status other than "Active".
void setUserStatusError(ResponseWithError& response, std::string_view status);

// Seconds a sign-in waits for the cloud's record when login_timeout is not set.
inline constexpr int64_t kDefaultLoginTimeout = 5;

// The stored record of a user: the random.db row by name, then its verifier.db record.
base::Result<accounts::UserCtx> getUserInfo(vault::db::randomDb& random,
                                            vault::db::verifierDb& verifier,
                                            const std::string& username);

class Handshake {
 public:
  using UserLookup = std::function<base::Result<accounts::UserCtx>(const std::string& username)>;
  using SystemAccountCheck = std::function<bool(std::string_view name)>;

  // The login manager gives the cloud's record; `flags` says whether the local records may
  // stand in when the cloud does not answer; `localLookup` reads them. `isSystemAccount` names
  // the local accounts nobody may sign into through the agent.
  Handshake(cloud_signin::ILoginManager& loginManager, const core::FlagWatcher& flags,
            UserLookup localLookup, SystemAccountCheck isSystemAccount)
      : login_manager_(loginManager),
        flags_(flags),
        local_lookup_(std::move(localLookup)),
        is_system_account_(std::move(isSystemAccount)) {}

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

  cloud_signin::ILoginManager& login_manager_;
  const core::FlagWatcher& flags_;
  const UserLookup local_lookup_;
  const SystemAccountCheck is_system_account_;
};

}  // namespace orra::logon
