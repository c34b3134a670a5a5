#pragma once

// Which local account a logon client runs as, for the restricted way in of programs that run
// PAM as the person they sign in (a screen locker).

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/account_api.h"

namespace orra::agent {

// The name of the regular local account of `uid` on `accounts`; nullopt when the uid has no
// name, when the name is not an account there (a directory user known to the name service
// only, an account of another service) or when it is a system account.
std::optional<std::string> LocalAccountOfPeer(uid_t uid, platform::AccountApi& accounts);

}  // namespace orra::agent
