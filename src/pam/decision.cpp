/*
 * Turns the agent's answer to a sign-in into what the module tells PAM, the person and the system
 * log. A transport error, and any code that concerns the service rather than the person, becomes
 * PAM_AUTHINFO_UNAVAIL. A refusal of the person becomes PAM_AUTH_ERR or PAM_USER_UNKNOWN. Only the
 * account-status codes carry a message for the person, always in the module's own words; the
 * agent's wording goes only into the log reason.
 */
#include "pam/decision.h"

#include <fmt/format.h>
#include <security/_pam_types.h>

namespace orra::pam {
namespace {

// The agent's answer codes of a refused sign-in.
constexpr int64_t kCodeFailure = 1;
constexpr int64_t kCodeChallengeFailed = 3;
constexpr int64_t kCodeUserForbidden = 5;
constexpr int64_t kCodeRequestTimeout = 6;
constexpr int64_t kCodeUnknownStatus = 7;
constexpr int64_t kCodeDisabled = 8;
constexpr int64_t kCodeStaged = 9;
constexpr int64_t kCodePasswordPending = 10;
constexpr int64_t kCodePasswordExpired = 11;

// The steps after which a code-1 refusal concerns the proofs, not the service.
constexpr int kStepChallenge = 3;

// The message defaults to empty, which keeps the refusal silent, and disabled starts false; only
// the disabled case sets it afterwards.
Decision refused(int result, std::string reason, std::string message = {}) {
  return Decision{result, std::move(message), std::move(reason), false};
}

}  // namespace

// Code 1 is split by step. For example, step 3 with code 1 gives PAM_AUTH_ERR, while step 2 with
// code 1 gives PAM_AUTHINFO_UNAVAIL.
Decision Decide(const base::Result<logon::SignInOutcome>& signIn) {
  if (!signIn) {
    return refused(PAM_AUTHINFO_UNAVAIL, fmt::format("agent unavailable: {}", signIn.error()));
  }
  const logon::SignInOutcome& outcome = *signIn;
  if (outcome.success) return Decision{PAM_SUCCESS, {}, "signed in", false};
  // Goes only into the log reason, for example "agent refused at step 3 with code 3 (reason)"; it
  // is never shown to the person.
  const std::string said = fmt::format("agent refused at step {} with code {} ({})", outcome.step,
                                       outcome.code, outcome.reason);
  switch (outcome.code) {
    case kCodeChallengeFailed:
      return refused(PAM_AUTH_ERR, said);
    // Like a wrong password, this carries no message, so a stranger cannot tell an unknown user
    // from a forbidden one.
    case kCodeUserForbidden:
      return refused(PAM_USER_UNKNOWN, said);
    case kCodeRequestTimeout:
      return refused(PAM_AUTHINFO_UNAVAIL, said);
    case kCodeDisabled: {
      Decision decision = refused(
          PAM_AUTH_ERR, said,
          "Your account is disabled in the directory. Ask your administrator to enable it.");
      // Set after refused() because its signature has no parameter for this flag; the account
      // phase reads it later.
      decision.disabled = true;
      return decision;
    }
    case kCodeStaged:
      return refused(PAM_AUTH_ERR, said,
                     "Your account is not activated in the directory yet. Ask your "
                     "administrator to activate it.");
    case kCodePasswordPending:
      return refused(PAM_AUTH_ERR, said,
                     "Your directory password is not set yet. Set it in the directory, then "
                     "sign in again.");
    case kCodePasswordExpired:
      return refused(PAM_AUTH_ERR, said,
                     "Your directory password has expired. Change it in the directory, then "
                     "sign in again.");
    case kCodeUnknownStatus:
      return refused(PAM_AUTH_ERR, said,
                     "Your account cannot sign in at the moment. Ask your administrator.");
    case kCodeFailure:
      // A failed key agreement or a rejected proof is a refusal; an earlier failure is the
      // agent's own trouble, and another module may still sign the person in.
      if (outcome.step >= kStepChallenge) return refused(PAM_AUTH_ERR, said);
      return refused(PAM_AUTHINFO_UNAVAIL, said);
    // Codes 2 and 4, and any code not named above, land here.
    default:
      return refused(PAM_AUTHINFO_UNAVAIL, said);
  }
}

}  // namespace orra::pam
