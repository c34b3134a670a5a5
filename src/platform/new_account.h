#pragma once

// The account of a directory user's first sign-in, made with its own numbers.

#include <cstdint>
#include <string>

#include "platform/account_api.h"

namespace orra::platform {

// A private group `name` with `gid`, a home filled from the skeleton, a shell, and a locked
// password (sign-in goes through the agent).
struct NewAccount {
  std::string name;
  std::string full_name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
  std::string shell;
};

// Makes `account` on `api`: with its numbers, home and shell where the backend has them (this
// machine's accounts); a backend without them (the simulated machine) makes a plain account
// without a usable password. A status as AccountApi's: 2224 when the name or a number is taken.
int AddAccountWithIds(AccountApi& api, const NewAccount& account);

}  // namespace orra::platform
