/*
 * Holds the account-name rules and shared errors: names compare by UTF-8 case folding, reserved
 * names are checked through that comparison, and each error is a function-local static built once,
 * so every call returns the same object that callers compare by identity.
 */
#include "accounts/user.h"

#include "base/utf8.h"

namespace orra::accounts {

bool SameUsername(std::string_view a, std::string_view b) { return base::utf8::EqualFold(a, b); }

bool IsReservedName(std::string_view name) {
  // Case-insensitive, so "GUEST" is reserved too.
  return SameUsername(name, kGuestAccount) || SameUsername(name, kServiceAccount);
}

const base::Error& ErrUserAlreadyExistsWhileRename() {
  static const base::Error err = base::Error::New("user already exists while rename");
  return err;
}

const base::Error& ErrUserNameAmbiguous() {
  static const base::Error err =
      base::Error::New("the name fits several local accounts that differ only in letter case");
  return err;
}

bool MapsToAdministrators(std::string_view privilege) {
  // Exact lower-case texts only: "Administrator" is a standard user.
  return privilege == kPrivilegeAdministrator || privilege == kPrivilegeSudo;
}

const base::Error& ErrUserAlreadyLoggedOut() {
  static const base::Error err = base::Error::New("user is already logged-out");
  return err;
}

}  // namespace orra::accounts
