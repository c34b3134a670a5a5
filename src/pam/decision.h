#pragma once

#include <string>

#include "base/error.h"
#include "logon/client/signin.h"

namespace orra::pam {

// What the module answers PAM for one sign-in, and what it tells the person and the log.
struct Decision {
  int pam_result = 0;
  // Shown to the person; empty for refusals PAM conventions keep silent about (a wrong
  // password, an unknown user), so a stranger learns no more than "authentication failure".
  std::string message;
  // For the system log: why, never a secret.
  std::string reason;
  // The directory has disabled the account: the account phase refuses it too.
  bool disabled = false;
};

// The PAM result of a sign-in: SignIn's outcome, or its error (the agent unreachable, a
// transport failure, a password scheme this module cannot derive).
Decision Decide(const base::Result<logon::SignInOutcome>& signIn);

}  // namespace orra::pam
