#pragma once

#include "base/error.h"

namespace orra::cloud_signin {

// The login manager's outcomes that the logon pipe turns into its own error codes; compared by
// identity, never by text.
const base::Error& ErrUserForbidden();        // "user forbidden"
const base::Error& ErrLoginRequestTimeout();  // "login request timeout"

}  // namespace orra::cloud_signin
