/*
 * Creates an account with fixed ids through LinuxAccounts when the backend is one; any other
 * backend gets a plain UserAdd, plus the full name when one is given.
 */
#include "platform/new_account.h"

#include "platform/linux/account_linux.h"

namespace orra::platform {

int AddAccountWithIds(AccountApi& api, const NewAccount& account) {
  if (auto* linux = dynamic_cast<LinuxAccounts*>(&api)) return linux->UserAddWithIds(account);
  if (int status = api.UserAdd(account.name, ""); status != kStatusOk) return status;
  return account.full_name.empty() ? kStatusOk
                                   : api.UserSetFullName(account.name, account.full_name);
}

}  // namespace orra::platform
