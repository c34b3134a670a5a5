#pragma once

// The account interface over the platform's account calls: the Windows algorithms (account
// record read, flag arithmetic, group changes, computer name, session search, the rename
// chain) written once over platform::AccountApi, whatever backend answers it.
//
// On top of what Windows would check, every operation that changes an account refuses, before
// anything runs, a name that platform::CheckAccountName rejects and a system account
// ("<name> is a system account"); reads still see system accounts, so IsExists reports them.
//
// Where Linux needs it, the Windows behaviour is widened: Logout ends every session and every
// other process of the account and reports ErrUserAlreadyLoggedOut when nothing ran; Modify
// applies the privilege and the enabled state even when the full name cannot be written; and
// "sudo" maps to the administrators group (MapsToAdministrators).

#include <string>

#include "accounts/user.h"
#include "platform/account_api.h"

namespace orra::accounts {

inline constexpr std::string_view kDefaultAdminsGroupName = "Administrators";
inline constexpr std::string_view kDefaultUsersGroupName = "Users";

// The local account name that `format` ("%s-%d") makes from `name` and `i`, at most 20 bytes:
// `name` is shortened so the suffix stays whole. i = 0 gives `name`.
std::string getNameForRename(std::string_view format, std::string_view name, int i);

// Whether `api` has `name` as a system account (root, or a uid outside the regular range).
// The agent never changes such an account and never signs anyone into one.
bool IsSystemAccount(platform::AccountApi& api, std::string_view name);

class UserPlatform : public UserInterface {
 public:
  // Resolves the local names of the administrators and users groups once; a failed lookup is
  // logged and leaves the English name.
  explicit UserPlatform(platform::AccountApi& api);

  const std::string& adminsGroupName() const { return admins_group_; }
  const std::string& usersGroupName() const { return users_group_; }

  base::Error CleanupUserSetting(std::string_view name) override;
  base::Error Create(const UserCtx& user, std::string_view password) override;
  base::Error ForceRename(std::string_view old_name, std::string_view new_name,
                          std::string_view conflict_format, int max_tries) override;
  base::Result<std::string> GetDisplayName(std::string_view name) override;
  base::Result<bool> GetEnabled(std::string_view name) override;
  base::Result<std::string> GetPrivilege(std::string_view name) override;
  base::Result<bool> IsExists(std::string_view name) override;
  base::Result<bool> IsUserInAdminGroup(std::string_view name) override;
  base::Result<std::vector<std::string>> List() override;
  base::Error Logout(std::string_view name) override;
  base::Error LogoutWithoutCheck(std::string_view name) override;
  base::Error Modify(const UserCtx& user) override;
  base::Error Remove(const UserCtx& user) override;
  base::Error Rename(std::string_view old_name, std::string_view new_name) override;
  base::Error SetDisplayName(std::string_view name, std::string_view full_name) override;
  base::Error SetEnabled(std::string_view name, bool enabled) override;
  base::Error SetPrivilege(std::string_view name, std::string_view privilege) override;
  void BeginBatch() override { api_.BeginBatch(); }
  void EndBatch() override { api_.EndBatch(); }

  // Adds ("add") or removes ("delete") the service's account ("NT Service\<service>") to or
  // from the administrators group. Nothing in the agent calls it.
  base::Error AdjustServiceGroup(std::string_view service, std::string_view action);

 private:
  base::Result<platform::AccountInfo> readAccount(std::string_view name);
  base::Error userSetFlags(std::string_view name, uint32_t flags);
  base::Error changeGroup(std::string_view member, std::string_view group, std::string_view action);
  base::Result<std::string> computerName();
  // The ids of the sessions whose user is `name`, in the listed order.
  base::Result<std::vector<std::string>> findSessions(std::string_view name);
  // The refusals that come before any change.
  base::Error checkChangeable(std::string_view name);
  // The changes of the public calls, after checkChangeable.
  base::Error setDisplayName(std::string_view name, std::string_view full_name);
  base::Error setEnabled(std::string_view name, bool enabled);
  base::Error setPrivilege(std::string_view name, std::string_view privilege);

  platform::AccountApi& api_;
  std::string admins_group_{kDefaultAdminsGroupName};
  std::string users_group_{kDefaultUsersGroupName};
};

}  // namespace orra::accounts
