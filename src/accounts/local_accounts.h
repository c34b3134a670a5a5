#pragma once

// LocalAccounts: the one process-wide account interface, and the setting that picks the
// backend under it.

#include <memory>
#include <string_view>

#include "accounts/user.h"
#include "base/error.h"
#include "platform/account_api.h"

namespace orra::accounts {

// Configuration key naming the account backend:
//   "linux" (or no key)    this machine's accounts
//   "linux:<dir>"          the account files under <dir>/etc, changed with --prefix <dir>
//   "simulated:<file>"     the JSON machine of platform/fake/simulated_accounts.h
inline constexpr std::string_view kConfigAccountBackend = "account_backend";
// Configuration key naming the folder of the account tools (useradd, usermod, ...) for the
// "linux:<dir>" backend; /usr/sbin when absent. The data folder is root's alone, so this is as
// trusted as the agent's other settings; it lets a test put a tool of its own in their place.
inline constexpr std::string_view kConfigAccountTools = "account_tools";

// The backend a setting names; null for "linux", which is platform::GetAccountApi().
// `tools_dir`, when not empty, replaces the tool folder of "linux:<dir>".
base::Result<std::unique_ptr<platform::AccountApi>> OpenAccountBackend(
    std::string_view setting, std::string_view tools_dir = {});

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
