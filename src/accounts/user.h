#pragma once

// The user record, the account interface every user-related module works through, and the
// names and errors they share.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace orra::accounts {

// One directory user. SrpVerifier, SrpSalt, HashType, HashMeta and TOTPKey are secrets: never
// print a UserCtx whole.
struct UserCtx {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;
  int64_t Version = 0;

  // False only for the exact status "Disabled".
  bool IsEnabled() const { return UserStatus != kStatusDisabled; }

  bool operator==(const UserCtx&) const = default;

  static constexpr std::string_view kStatusActive = "Active";
  static constexpr std::string_view kStatusDisabled = "Disabled";
};

// A UserCtx from the cloud's user record: its first thirteen fields; the licence is dropped.
// A template so this module needs nothing from the cloud module.
template <typename UserInfo>
UserCtx UserCtxFromUserInfo(const UserInfo& info) {
  return UserCtx{info.id,          info.username,  info.displayName, info.hashType, info.hashMeta,
                 info.srpVerifier, info.srpSalt,   info.userStatus,  info.uid,      info.gid,
                 info.totpKey,     info.privilege, info.version};
}

inline constexpr std::string_view kPrivilegeAdministrator = "administrator";
inline constexpr std::string_view kPrivilegeSudo = "sudo";
inline constexpr std::string_view kPrivilegeLocalAdmin = "local_admin";
inline constexpr std::string_view kPrivilegeGeneral = "general";

// Account names that are never synchronised.
inline constexpr std::string_view kGuestAccount = "guest";
inline constexpr std::string_view kServiceAccount = "kavoorraiaaccount";

// Equal under simple Unicode case folding: every comparison of account names goes through it.
bool SameUsername(std::string_view a, std::string_view b);
// "guest" or the service account, in any letter case.
bool IsReservedName(std::string_view name);

// Names to ask about as SameUsername compares them, one hash lookup each instead of a scan: a
// sync of ten thousand accounts must not compare every name with every other.
class UsernameSet {
 public:
  UsernameSet() = default;
  template <typename Names, typename Name>
  UsernameSet(const Names& names, Name of) {
    keys_.reserve(names.size());
    for (const auto& n : names) keys_.insert(base::utf8::Fold(of(n)));
  }
  explicit UsernameSet(const std::vector<std::string>& names)
      : UsernameSet(names, [](const std::string& name) -> const std::string& { return name; }) {}

  bool Contains(std::string_view name) const { return keys_.contains(base::utf8::Fold(name)); }

 private:
  std::unordered_set<std::string> keys_;
};

// "user already exists while rename"; compared by identity.
const base::Error& ErrUserAlreadyExistsWhileRename();
// "user is already logged-out": the user had no session, which callers treat as success.
const base::Error& ErrUserAlreadyLoggedOut();
// Two local accounts differ from each other, and from the name, only in letter case: the name
// does not say which one is meant, so neither is read or changed under it.
const base::Error& ErrUserNameAmbiguous();

// True for the directory privileges that make an account a member of the administrators group:
// "administrator", and "sudo" (an administrator who must give a password to elevate, which is
// what membership of the sudo group gives on Linux). "local_admin" and "general" are users.
bool MapsToAdministrators(std::string_view privilege);

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Removes settings the agent left for the account.
  virtual base::Error CleanupUserSetting(std::string_view name) = 0;
  // Creates `user.Username` with `password`, then sets the full name (when not empty) and the
  // privilege.
  virtual base::Error Create(const UserCtx& user, std::string_view password) = 0;
  // Renames `old_name` to `new_name`; an account that holds `new_name` is signed out and moved
  // aside to the first free name made from `conflict_format` ("%s-%d") first.
  virtual base::Error ForceRename(std::string_view old_name, std::string_view new_name,
                                  std::string_view conflict_format, int max_tries) = 0;
  virtual base::Result<std::string> GetDisplayName(std::string_view name) = 0;
  virtual base::Result<bool> GetEnabled(std::string_view name) = 0;
  // "administrator" or "general".
  virtual base::Result<std::string> GetPrivilege(std::string_view name) = 0;
  // False with no error when there is no such account.
  virtual base::Result<bool> IsExists(std::string_view name) = 0;
  virtual base::Result<bool> IsUserInAdminGroup(std::string_view name) = 0;
  virtual base::Result<std::vector<std::string>> List() = 0;
  // Ends the account's session, if any (success, or ErrUserAlreadyLoggedOut, without one).
  virtual base::Error Logout(std::string_view name) = 0;
  virtual base::Error LogoutWithoutCheck(std::string_view name) = 0;
  // Full name, privilege, enabled state from `user`, stopping at the first failure.
  virtual base::Error Modify(const UserCtx& user) = 0;
  virtual base::Error Remove(const UserCtx& user) = 0;
  // ErrUserAlreadyExistsWhileRename when `new_name` is taken.
  virtual base::Error Rename(std::string_view old_name, std::string_view new_name) = 0;
  bool SameUsername(std::string_view a, std::string_view b) const {
    return accounts::SameUsername(a, b);
  }
  virtual base::Error SetDisplayName(std::string_view name, std::string_view full_name) = 0;
  // Changes the disabled state only.
  virtual base::Error SetEnabled(std::string_view name, bool enabled) = 0;
  // "administrator": out of the users group, into the administrators group; anything else the
  // other way round.
  virtual base::Error SetPrivilege(std::string_view name, std::string_view privilege) = 0;

  // The calls between these two (one thread; pairs may nest) are one run of work on one
  // account: the accounts may be looked at once for all of them rather than at every call
  // (platform::AccountApi::BeginBatch). platform::ScopedBatch pairs them.
  virtual void BeginBatch() = 0;
  virtual void EndBatch() = 0;
};

}  // namespace orra::accounts
