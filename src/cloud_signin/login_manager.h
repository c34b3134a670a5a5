#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string_view>

#include "accounts/user.h"
#include "base/error.h"
#include "base/mutex.h"
#include "cloud/protocol/payloads.h"

namespace orra::cloud_signin {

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

}  // namespace orra::cloud_signin

namespace orra::cloud_signin {

// The one implementation. Its ties to the rest of the agent are passed in, so a test can run it
// without a cloud connection.
class loginManager : public ILoginManager {
 public:
  struct Links {
    // Queues one user query for the cloud (the conversation's BufferResponse).
    std::function<base::Error(const cloud::protocol::GetUsers&)> sendQuery;
    // Closes the current cloud connection, so that the supervisor opens a fresh one.
    std::function<void()> closeConnection;
    // True while the cloud connection is up.
    std::function<bool()> connected;
    // The agent stopping ends every wait.
    std::stop_token stop;
  };

  explicit loginManager(Links links) : links_(std::move(links)) {}

  base::Result<accounts::UserCtx> Request(std::string_view username,
                                          std::chrono::seconds timeout) override;
  void Done(const accounts::UserCtx& record, bool forbidden) override;

  // How many requests wait for an answer.
  size_t pendingCount();
  // Request with a time-out of any length.
  base::Result<accounts::UserCtx> RequestFor(std::string_view username,
                                             std::chrono::nanoseconds timeout);

 private:
  struct loginRequest;

  std::shared_ptr<loginRequest> newRequest(std::string_view username);
  void removeRequest(const std::shared_ptr<loginRequest>& request);
  base::Result<accounts::UserCtx> waitRequest(const std::shared_ptr<loginRequest>& request,
                                              std::chrono::nanoseconds timeout);

  const Links links_;
  base::Mutex lock_;  // also guards the completion fields of every request
  std::condition_variable_any completed_;
  std::set<std::shared_ptr<loginRequest>> requests_ GUARDED_BY(lock_);
};

}  // namespace orra::cloud_signin
