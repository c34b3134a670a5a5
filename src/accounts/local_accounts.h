#pragma once

// LocalAccounts: the one process-wide account interface, and the setting that picks the
// backend under it.

#include <memory>
#include <string_view>

#include "accounts/user.h"
#include "base/error.h"
#include "platform/account_api.h"

namespace orra::accounts {

// Configuration key naming the account backend, in the form of platform::OpenAccountBackend;
// no key is this machine's accounts.
inline constexpr std::string_view kConfigAccountBackend = "account_backend";

// The process-wide instance, bound on first use to the configured backend and never rebound.
// A setting that cannot be understood binds a backend on which every operation fails, rather
// than this machine's accounts.
UserInterface& LocalAccounts();

}  // namespace orra::accounts
