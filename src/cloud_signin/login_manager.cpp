/*
 * Blocks a sign-in on a cloud user query. RequestFor registers a loginRequest in the set under
 * lock_, sends the query through links_, and waits on completed_ until Done marks the request
 * finished, the time-out passes or the stop token fires. Done matches pending requests by
 * SameUsername, fills in the record and removes them. A waiter that gives up removes its own
 * request, so a late answer finds nothing. A timed-out wait also closes the cloud connection.
 */
#include "cloud_signin/login_manager.h"

#include "base/cancel.h"
#include "cloud/conversation.h"
#include "cloud/protocol/channels.h"
#include "cloud_signin/errors.h"
#include "log/logger.h"

namespace orra::cloud_signin {
namespace {

log::Logger& Log() {
  static log::Logger& l = log::New("lib_login_manager");
  return l;
}

}  // namespace

const base::Error& ErrInternal() {
  static const base::Error err = base::Error::New("Internal error");
  return err;
}

struct loginManager::loginRequest {
  std::string Username;
  accounts::UserCtx Ctx;
  bool Forbidden = false;
  bool Done = false;  // set once, by Done, under the manager's lock
};

std::shared_ptr<loginManager::loginRequest> loginManager::newRequest(std::string_view username) {
  auto request = std::make_shared<loginRequest>();
  request->Username = std::string(username);
  // The request is registered before the query is sent, so an answer that arrives immediately
  // already finds it.
  base::MutexLock guard(lock_);
  ORRA_DEBUG(Log(), "loginManager newRequest {}", username);
  requests_.insert(request);
  return request;
}

void loginManager::removeRequest(const std::shared_ptr<loginRequest>& request) {
  base::MutexLock guard(lock_);
  requests_.erase(request);
}

size_t loginManager::pendingCount() {
  base::MutexLock guard(lock_);
  return requests_.size();
}

base::Result<accounts::UserCtx> loginManager::waitRequest(
    const std::shared_ptr<loginRequest>& request, std::chrono::nanoseconds timeout) {
  base::MutexLock guard(lock_);
  std::optional<std::chrono::steady_clock::time_point> deadline = base::DeadlineAfter(timeout);
  // The stop token also ends the wait, which then returns false just as an expired deadline does.
  // Without a deadline, only Done or the stop token can end the wait.
  bool done = deadline
                  ? completed_.wait_until(guard.native(), links_.stop, *deadline,
                                          [&] { return request->Done; })
                  : completed_.wait(guard.native(), links_.stop, [&] { return request->Done; });
  // Erased whether or not it completed, so neither a time-out nor a stop leaves a stale entry
  // behind.
  requests_.erase(request);
  if (!done) {
    // A stopping agent ends the wait as a time-out: the sign-in falls back to its stored record.
    ORRA_DEBUG(Log(), "loginManager wait {} timeout", request->Username);
    return base::Fail(ErrLoginRequestTimeout());
  }
  ORRA_DEBUG(Log(), "loginManager wait {} done", request->Username);
  if (request->Forbidden) return base::Fail(ErrUserForbidden());
  return request->Ctx;
}

base::Result<accounts::UserCtx> loginManager::Request(std::string_view username,
                                                      std::chrono::seconds timeout) {
  return RequestFor(username, timeout);
}

base::Result<accounts::UserCtx> loginManager::RequestFor(std::string_view username,
                                                         std::chrono::nanoseconds timeout) {
  // When offline, this fails at once, sending nothing and registering nothing.
  if (!links_.connected()) return base::Fail(ErrLoginRequestTimeout());
  std::shared_ptr<loginRequest> request = newRequest(username);
  cloud::protocol::GetUsers query{{{std::string(username), 0}},
                                  std::string(cloud::protocol::kIdTypeUsername)};
  if (base::Error err = links_.sendQuery(query); err.failed()) {
    // Unregistered before returning, because no answer can come for a query that was never sent.
    removeRequest(request);
    if (err.Is(cloud::ErrWebsocketTimeout())) return base::Fail(ErrLoginRequestTimeout());
    ORRA_ERROR(Log(), "failed to buffer response {}", err);
    return base::Fail(ErrInternal());
  }
  base::Result<accounts::UserCtx> result = waitRequest(request, timeout);
  // Only a wait that ended as a time-out closes the connection; success or a forbidden answer
  // leaves it open.
  if (!result && result.error().Is(ErrLoginRequestTimeout())) links_.closeConnection();
  return result;
}

void loginManager::Done(const accounts::UserCtx& record, bool forbidden) {
  bool any = false;
  {
    base::MutexLock guard(lock_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      loginRequest& request = **it;
      // Several waiters can match one record, for example the same name in another letter case,
      // and all of them are completed.
      if (!accounts::SameUsername(request.Username, record.Username)) {
        ++it;
        continue;
      }
      request.Ctx = record;
      request.Forbidden = forbidden;
      request.Done = true;
      any = true;
      it = requests_.erase(it);
    }
  }
  // Woken after the lock is let go, a waiter takes it at once instead of sleeping again on it.
  if (any) completed_.notify_all();
}

}  // namespace orra::cloud_signin
