#pragma once

// The account interface over the backend the configuration picks, and that setting.

#include <memory>
#include <string_view>

#include "accounts/user.h"
#include "accounts/user_platform.h"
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

// The account interface over the backend the configuration names, bound when made and never
// rebound; the running agent has one (agent/wiring.h). A setting that cannot be understood
// binds a backend on which every operation fails, rather than this machine's accounts.
class ConfiguredAccounts {
 public:
  ConfiguredAccounts();
  ConfiguredAccounts(const ConfiguredAccounts&) = delete;
  ConfiguredAccounts& operator=(const ConfiguredAccounts&) = delete;

  UserInterface& accounts() { return accounts_; }
  // The backend itself, for the operations the account interface does not offer (the creation
  // of an account with its own numbers).
  platform::AccountApi& api() { return api_; }
  bool IsSystemAccount(std::string_view name);

 private:
  std::unique_ptr<platform::AccountApi> owned_;
  platform::AccountApi& api_;
  UserPlatform accounts_;
};

}  // namespace orra::accounts
