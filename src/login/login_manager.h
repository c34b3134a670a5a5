#pragma once

#include <chrono>
#include <string_view>

#include "accounts/user.h"
#include "base/error.h"

namespace orra::login {

// "Internal error": the user query could not be queued for a reason other than a full queue.
const base::Error& ErrInternal();

// Turns a sign-in's wish for a fresh cloud record into a blocking call: Request queues a user
// query and waits; Done, called by the directory sync for every user a cloud answer names,
// completes the waiting requests of that name.
class ILoginManager {
 public:
  virtual ~ILoginManager() = default;

  // The cloud's record of `username`, ErrUserForbidden, ErrLoginRequestTimeout (offline, not
  // queued in time, no answer in time, or the agent stopping) or ErrInternal.
  virtual base::Result<accounts::UserCtx> Request(std::string_view username,
                                                  std::chrono::seconds timeout) = 0;
  // Completes every pending request whose name is SameUsername with record.Username.
  virtual void Done(const accounts::UserCtx& record, bool forbidden) = 0;
};

// The process's one login manager, shared by the sign-in handshake and the directory sync.
ILoginManager& DefaultLoginManager();

}  // namespace orra::login
