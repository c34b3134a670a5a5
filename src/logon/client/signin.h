#pragma once

// The client side of a sign-in: the four handshake steps over a Client, with x derived from
// the password by the scheme the agent passes on from the directory. orra-logon and the PAM
// module are front ends on this.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logon/client/client.h"

namespace orra::logon {

struct SignInOptions {
  // Answer the agent's proof with `check` false even when it is right (tests of the agent).
  bool reject_server_proof = false;
};

// How the agent answered. `step` is the step (1 to 4) that ended the handshake.
struct SignInOutcome {
  bool success = false;
  int step = 0;
  int64_t code = 0;
  std::string reason;
  std::string user_id;
};

// Runs the handshake for `username` with `password`. On success every later message of
// `client` is encrypted with the agreed key. An agent's refusal is an outcome, not an error;
// after it the connection is as it was and a new sign-in may follow. Errors are local or
// transport failures: an unknown password scheme is answered to the agent by giving up the
// handshake (it refuses the empty A), so the connection stays usable then too.
base::Result<SignInOutcome> SignIn(Client& client, std::string_view username,
                                   std::string_view password, const SignInOptions& options = {});

}  // namespace orra::logon
