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
// Configuration key naming the folder of the account tools (useradd, usermod, ...) for the
// "linux:<dir>" backend; /usr/sbin when absent. The data folder is root's alone, so this is as
// trusted as the agent's other settings; it lets a test put a tool of its own in their place.
inline constexpr std::string_view kConfigAccountTools = "account_tools";

// The backend under LocalAccounts(), for the operations the account interface does not offer
// (the creation of an account with its own numbers).
platform::AccountApi& LocalAccountApi();

// The process-wide instance, bound on first use to the configured backend and never rebound.
// A setting that cannot be understood binds a backend on which every operation fails, rather
// than this machine's accounts.
UserInterface& LocalAccounts();

// IsSystemAccount on the backend under LocalAccounts().
bool IsLocalSystemAccount(std::string_view name);

}  // namespace orra::accounts
