#pragma once

// The restricted way in for programs that run PAM as the person they sign in (a screen locker
// unlocking its own user's session): a client whose uid is that of a regular local account may
// run the handshake for that account's name only, a few times a minute, and nothing else.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "logon/request.h"

namespace orra::logon {

// The local account a client's uid belongs to, when it is a regular one the agent signs into;
// nullopt for every other uid.
using PeerAccountFn = std::function<std::optional<std::string>(uid_t)>;

// Handshakes one uid may start through the restricted way within kOwnAccountWindow: enough
// for a person who mistypes, too few to guess a password.
inline constexpr size_t kOwnAccountAttempts = 5;
inline constexpr std::chrono::seconds kOwnAccountWindow{60};

// Counts the restricted handshakes of each uid over the last kOwnAccountWindow.
class AttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether `uid` may start one more handshake at `now`; the attempt counts when it may.
  bool Admit(uid_t uid, Clock::time_point now = Clock::now());

 private:
  base::Mutex mu_;
  std::map<uid_t, std::deque<Clock::time_point>> recent_ GUARDED_BY(mu_);
};

// The handlers of a connection from `uid`, whose account is `account`: the handshake of `full`
// for that name while `limiter` admits it, every other request refused.
ServerHandlers OwnAccountHandlers(const ServerHandlers& full, std::string account, uid_t uid,
                                  AttemptLimiter& limiter);

}  // namespace orra::logon
