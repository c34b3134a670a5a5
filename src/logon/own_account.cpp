/*
 * Builds the handlers for a connection from a regular local account. The handshake goes through
 * only for that account's own name, and only while a per-uid sliding window admits it; every
 * routed action is refused. AttemptLimiter keeps, for each uid, the times of the attempts it
 * admitted within the window. refuse writes the error answer to the client and returns an error
 * that ends the handshake.
 */
#include "logon/own_account.h"

#include <utility>

#include "base/text.h"
#include "logon/protocol/envelope.h"
#include "logon/protocol/handshake_records.h"
#include "logon/protocol/ipc_log.h"

namespace orra::logon {

bool AttemptLimiter::Admit(uid_t uid, Clock::time_point now) {
  base::MutexLock lock(mu_);
  std::deque<Clock::time_point>& recent = recent_[uid];
  while (!recent.empty() && now - recent.front() >= kOwnAccountWindow) recent.pop_front();
  // A refused attempt is never recorded, so refusals do not push the lockout further out.
  if (recent.size() >= kOwnAccountAttempts) return false;
  recent.push_back(now);  // one entry per local account that ever tried, at most
  return true;
}

namespace {

// Sends a ResponseWithError carrying code and reason, then returns an error so the handshake fails
// after the client has been told why.
base::Error refuse(IChannel& channel, int64_t code, std::string_view reason) {
  ResponseWithError answer;
  answer.SetErrorCode(code, reason);
  responseClient(answer, channel);
  return base::Errorf("restricted client refused: {}", reason);
}

}  // namespace

ServerHandlers OwnAccountHandlers(const ServerHandlers& full, std::string account, uid_t uid,
                                  AttemptLimiter& limiter) {
  HandshakeHandler handshake = [handshake = full.handshake, account = std::move(account), uid,
                                &limiter](const base::json::Raw& data, IChannel& channel,
                                          std::stop_token stop) -> base::Result<std::string> {
    authRequest asked;
    // A request that does not decode and a name that differs from the account in any way, case
    // included, are refused alike, and neither counts against the limiter.
    if (base::json::Decode(data.text, asked).failed() || asked.username != account) {
      ORRA_WARN(IpcLog(), "ipc client of uid {} refused: it may sign in as {} only", uid,
                base::Quote(account));
      return base::Fail(refuse(channel, kCodeUserForbidden, "user forbidden"));
    }
    // The limiter is asked only once the name matches, so a wrong name never uses up an attempt.
    if (!limiter.Admit(uid)) {
      ORRA_WARN(IpcLog(), "ipc client of uid {} refused: more than {} sign-ins in {} s", uid,
                kOwnAccountAttempts, kOwnAccountWindow.count());
      return base::Fail(refuse(channel, kCodeOther, "too many sign-in attempts"));
    }
    // Only now does the full handshake run, and its result is passed back unchanged.
    return handshake(data, channel, stop);
  };
  // Every routed action is refused, including after a successful handshake, so a signed-in
  // restricted client still gets nothing from the router.
  RouterHandler router = [](bool, const Request& request, IChannel& channel, std::stop_token,
                            std::string_view) {
    ORRA_WARN(IpcLog(), "ipc action {} refused to a restricted client",
              base::Quote(request.action));
    responseError(channel, kCodeInvalidRequest, "action not offered");
  };
  return ServerHandlers{std::move(handshake), std::move(router)};
}

}  // namespace orra::logon
