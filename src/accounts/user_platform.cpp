/*
 * Implements UserInterface over platform::AccountApi, turning each backend status into a
 * base::Error that keeps the status as its code. Every public call that changes an account runs
 * checkChangeable and then a private lower-case worker that only talks to the backend, so Modify
 * can check once and apply three changes. The group names resolved in the constructor are the only
 * ones GetPrivilege and setPrivilege use. ForceRename, Logout and Modify hold a ScopedBatch, and
 * getNameForRename makes the fallback names ForceRename tries.
 */
#include "accounts/user_platform.h"

#include "accounts/accounts_log.h"
#include "base/utf8.h"

namespace orra::accounts {
namespace {

using platform::kStatusOk;

log::Logger& Log() { return UserPlatformLog(); }

constexpr size_t kMaxAccountNameBytes = 20;
// First buffer size offered to GetComputerName; computerName retries once with the size the
// backend asks for.
constexpr size_t kComputerNameCapacity = 64;

// Keeps the status as the error code, with text "<what>: status <n>".
base::Error statusError(std::string_view what, int status) {
  return base::Error::WithCode(status, fmt::format("{}: status {}", what, status));
}

// Fills the %s and %d of a name pattern (and %%); other text stays as it is.
std::string fillFormat(std::string_view format, std::string_view name, int i) {
  // Example: ("%s-%d", "alice", 3) gives "alice-3"; %v acts like %s. A '%' before any other
  // letter, or as the last character, is copied literally.
  std::string out;
  for (size_t k = 0; k < format.size(); ++k) {
    if (format[k] == '%' && k + 1 < format.size()) {
      const char verb = format[k + 1];
      if (verb == 's' || verb == 'v') {
        out += name;
        ++k;
        continue;
      }
      if (verb == 'd') {
        out += std::to_string(i);
        ++k;
        continue;
      }
      if (verb == '%') {
        out += '%';
        ++k;
        continue;
      }
    }
    out += format[k];
  }
  return out;
}

// The longest start of `s` of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view cutAtRune(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = 0;
  while (end < s.size()) {
    // At least one byte per step, so the loop advances even where DecodeRune reports size 0.
    const size_t size = std::max<size_t>(1, base::utf8::DecodeRune(s.substr(end)).size);
    // Stops before a sequence that would cross the limit: "aé" with limit 2 keeps "a", since é
    // takes two bytes.
    if (end + size > limit) break;
    end += size;
  }
  return s.substr(0, end);
}

// Wrapping keeps err.Is(ErrUserNameAmbiguous()) true while the text names the account.
base::Error ambiguous(std::string_view name) {
  return base::Wrapf(ErrUserNameAmbiguous(), "{}: {}", name, ErrUserNameAmbiguous());
}

}  // namespace

std::string getNameForRename(std::string_view format, std::string_view name, int i) {
  // The name as it is, without applying the format.
  if (i == 0) return std::string(name);
  std::string result = fillFormat(format, name, i);
  if (result.size() <= kMaxAccountNameBytes) return result;
  // Bytes the format adds around the name. Example: "%s-%d", a 20-byte name, i = 12: 23 bytes,
  // suffix 3, keep 17, so 17 name bytes plus "-12" make 20.
  const size_t suffix = result.size() - name.size();
  const size_t keep = suffix >= kMaxAccountNameBytes ? 0 : kMaxAccountNameBytes - suffix;
  return fillFormat(format, cutAtRune(name, keep), i);
}

UserPlatform::UserPlatform(platform::AccountApi& api) : api_(api) {
  Log();  // from here on the backend's failure details reach the log
  // One buffer serves both lookups; a failed lookup leaves the header's default English name.
  std::string name;
  if (int status = api_.LookupWellKnownGroup(platform::WellKnownGroup::kAdministrators, &name);
      status == kStatusOk) {
    admins_group_ = name;
  } else {
    ORRA_ERROR(Log(), "Unable to get admins group name: {}",
               statusError("LookupAccountSid", status));
  }
  if (int status = api_.LookupWellKnownGroup(platform::WellKnownGroup::kUsers, &name);
      status == kStatusOk) {
    users_group_ = name;
  } else {
    ORRA_ERROR(Log(), "Unable to get users group name: {}",
               statusError("LookupAccountSid", status));
  }
}

bool IsSystemAccount(platform::AccountApi& api, std::string_view name) {
  platform::AccountInfo info;
  return api.UserGetInfo(name, &info) == kStatusOk && info.system;
}

// Any status other than OK, a missing or duplicate name included, becomes an error carrying that
// status.
base::Result<platform::AccountInfo> UserPlatform::readAccount(std::string_view name) {
  platform::AccountInfo info;
  if (int status = api_.UserGetInfo(name, &info); status != kStatusOk) {
    return base::Fail(base::Error::WithCode(status, "unable to get data structure"));
  }
  return info;
}

base::Error UserPlatform::checkChangeable(std::string_view name) {
  ORRA_RETURN_IF_ERROR(platform::CheckAccountName(name));
  platform::AccountInfo info;
  const int status = api_.UserGetInfo(name, &info);
  // Several accounts match the name only up to letter case: refuse rather than pick one.
  if (status == platform::kStatusDupName) return ambiguous(name);
  if (status == kStatusOk && info.system) {
    return base::Error::WithCode(platform::kStatusAccessDenied,
                                 fmt::format("{} is a system account", name));
  }
  // A missing account or another lookup failure passes here; the change that follows reports it.
  return {};
}

base::Error UserPlatform::userSetFlags(std::string_view name, uint32_t flags) {
  if (int status = api_.UserSetFlags(name, flags); status != kStatusOk) {
    return base::Error::WithCode(status, fmt::format("Unable to process. {}", status));
  }
  return {};
}

base::Error UserPlatform::changeGroup(std::string_view member, std::string_view group,
                                      std::string_view action) {
  int status = kStatusOk;
  // Only "add" and "delete" reach the backend; any other action fails without a call.
  if (action == "add") {
    status = api_.LocalGroupAddMember(group, member);
  } else if (action == "delete") {
    status = api_.LocalGroupDelMember(group, member);
  } else {
    return base::Errorf("unknown action {}", action);
  }
  // Already a member, or already not one, counts as done, so repeating a privilege change
  // succeeds.
  if (status == kStatusOk || status == platform::kStatusMemberNotInAlias ||
      status == platform::kStatusMemberInAlias) {
    return {};
  }
  return base::Error::WithCode(status, fmt::format("unable to process. {}", status));
}

base::Result<std::string> UserPlatform::computerName() {
  size_t capacity = kComputerNameCapacity;
  std::string name;
  size_t required = 0;
  int status = api_.GetComputerName(capacity, &name, &required);
  // One retry, only when the backend asks for more than was offered; any other failure is returned
  // below.
  if (status == platform::kStatusMoreData && required > capacity) {
    capacity = required;
    status = api_.GetComputerName(capacity, &name, &required);
  }
  if (status != kStatusOk) {
    const base::Error cause = statusError("GetComputerNameEx", status);
    return base::Fail(base::Wrapf(cause, "unable to get computer name ({})", cause));
  }
  return name;
}

base::Result<std::vector<std::string>> UserPlatform::findSessions(std::string_view name) {
  std::vector<std::string> ids;
  if (int status = api_.EnumSessions(&ids); status != kStatusOk) {
    return base::Fail(statusError("list sessions", status));
  }
  std::vector<std::string> found;
  for (std::string& id : ids) {
    std::string user;
    // One failed query ends the whole search rather than skipping that session.
    if (int status = api_.QuerySessionUser(id, &user); status != kStatusOk) {
      return base::Fail(statusError("query session user", status));
    }
    // Matched by case folding, so a session of "Alice" counts for "alice".
    if (SameUsername(user, name)) found.push_back(std::move(id));
  }
  return found;
}

base::Error UserPlatform::CleanupUserSetting(std::string_view) { return {}; }

base::Error UserPlatform::Create(const UserCtx& user, std::string_view password) {
  ORRA_INFO(Log(), "Add user '{}'", user.Username);
  ORRA_RETURN_IF_ERROR(checkChangeable(user.Username));
  // A password with an embedded NUL is refused before the backend sees it.
  if (password.find('\0') != std::string_view::npos) {
    return base::Error::New("Unable to encode password to UTF16: invalid argument");
  }
  if (int status = api_.UserAdd(user.Username, password); status != kStatusOk) {
    // The backends do not name a bad parameter, so its index is always 0.
    return base::Error::WithCode(status,
                                 fmt::format("Unable to process: status={} error=0", status));
  }
  // A failure from here on returns with the new account left in place; SetDisplayName and
  // SetPrivilege run checkChangeable again.
  if (!user.DisplayName.empty()) {
    ORRA_RETURN_IF_ERROR(SetDisplayName(user.Username, user.DisplayName));
  }
  return SetPrivilege(user.Username, user.Privilege);
}

base::Error UserPlatform::ForceRename(std::string_view old_name, std::string_view new_name,
                                      std::string_view conflict_format, int max_tries) {
  // One batch for the lookups of the renames and the logout below.
  platform::ScopedBatch batch(api_);
  base::Error err = Rename(old_name, new_name);
  // Success and every other failure end here; only a taken new name goes on.
  if (!err.Is(ErrUserAlreadyExistsWhileRename())) return err;
  // `new_name` belongs to another account: sign it out and move it aside.
  if (err = Logout(new_name); err.failed() && !err.Is(ErrUserAlreadyLoggedOut())) {
    ORRA_ERROR(Log(), "LogoutWithoutCheck {}: {}", new_name, err);
    return err;
  }
  // From i = 1, since 0 would give new_name itself: "alice" moves to "alice-1", else "alice-2",
  // and so on; max_tries of 0 or less skips the loop.
  for (int i = 1; i <= max_tries; ++i) {
    const std::string candidate = getNameForRename(conflict_format, new_name, i);
    err = Rename(new_name, candidate);
    if (err.ok()) {
      ORRA_INFO(Log(), "Conflict user '{}' is renamed to '{}'", new_name, candidate);
      // The name is free now; this rename's result is the whole call's result.
      return Rename(old_name, new_name);
    }
    // A taken candidate moves on to the next i; any other failure stops at once.
    if (!err.Is(ErrUserAlreadyExistsWhileRename())) return err;
  }
  return ErrUserAlreadyExistsWhileRename();
}

base::Result<std::string> UserPlatform::GetDisplayName(std::string_view name) {
  ORRA_ASSIGN_OR_RETURN(auto info, readAccount(name));
  return info.full_name;
}

base::Result<bool> UserPlatform::GetEnabled(std::string_view name) {
  ORRA_ASSIGN_OR_RETURN(auto info, readAccount(name));
  return (info.flags & platform::kFlagAccountDisable) == 0;
}

base::Result<std::string> UserPlatform::GetPrivilege(std::string_view name) {
  std::vector<std::string> groups;
  groups.reserve(4);  // the primary group and a few more, in one allocation
  if (int status = api_.UserGetLocalGroups(name, &groups); status != kStatusOk) {
    return base::Fail(base::Error::WithCode(status, "error fetching user entry"));
  }
  for (const std::string& group : groups) {
    // Plain byte comparison with the resolved group name, not SameUsername.
    if (group == admins_group_) return std::string(kPrivilegeAdministrator);
  }
  return std::string(kPrivilegeGeneral);
}

// Unlike readAccount, a missing account is an answer rather than an error.
base::Result<bool> UserPlatform::IsExists(std::string_view name) {
  platform::AccountInfo info;
  const int status = api_.UserGetInfo(name, &info);
  if (status == kStatusOk) return true;
  if (status == platform::kStatusUserNotFound) return false;
  if (status == platform::kStatusDupName) return base::Fail(ambiguous(name));
  return base::Fail(base::Error::WithCode(status, "unable to get data structure"));
}

base::Result<bool> UserPlatform::IsUserInAdminGroup(std::string_view name) {
  ORRA_ASSIGN_OR_RETURN(auto privilege, GetPrivilege(name));
  // GetPrivilege returns only "administrator" or "general", so this is true just for members of
  // the administrators group.
  return privilege != kPrivilegeGeneral;
}

base::Result<std::vector<std::string>> UserPlatform::List() {
  std::vector<std::string> names;
  if (int status = api_.UserEnum(&names); status != kStatusOk) {
    return base::Fail(base::Error::WithCode(status, "error fetching user entry"));
  }
  return names;
}

// Every session of the user ends, and so does whatever else the user still runs: a second
// session or a lingering service would keep the old groups in its credentials.
base::Error UserPlatform::Logout(std::string_view name) {
  ORRA_INFO(Log(), "Logout user: '{}'", name);
  // One batch for the check, the session search and the ending of processes.
  platform::ScopedBatch batch(api_);
  ORRA_RETURN_IF_ERROR(checkChangeable(name));
  ORRA_ASSIGN_OR_RETURN(auto sessions, findSessions(name));
  bool ended = false;
  for (const std::string& session : sessions) {
    ORRA_INFO(Log(), "Logout: do system logout");
    const int status = api_.LogoffSession(session);
    if (status == platform::kStatusNotFound) continue;  // it ended meanwhile
    if (status != kStatusOk) {
      const base::Error cause = statusError("end session", status);
      return base::Wrapf(cause, "Logout user failed ({})", cause);
    }
    // Counts only sessions this call actually ended.
    ended = true;
  }
  bool processes = false;
  // Runs even after sessions were ended, to stop what they left running.
  if (int status = api_.UserEndProcesses(name, &processes); status != kStatusOk) {
    const base::Error cause = statusError("end processes", status);
    return base::Wrapf(cause, "Logout user failed ({})", cause);
  }
  // Nothing was running: the error callers treat as success.
  if (!ended && !processes) return ErrUserAlreadyLoggedOut();
  return {};
}

base::Error UserPlatform::LogoutWithoutCheck(std::string_view name) { return Logout(name); }

// A full name the system cannot take must not keep a disabled or demoted directory user
// enabled or privileged: the privilege and the enabled state are applied whatever became of
// the full name, whose failure is only logged.
base::Error UserPlatform::Modify(const UserCtx& user) {
  ORRA_INFO(Log(), "Modify user '{}'", user.Username);
  platform::ScopedBatch batch(api_);
  // Checked once for the three changes: nothing between them makes the account another one.
  ORRA_RETURN_IF_ERROR(checkChangeable(user.Username));
  if (base::Error err = setDisplayName(user.Username, user.DisplayName); err.failed()) {
    ORRA_WARN(Log(), "Full name of '{}' not set: {}", user.Username, err);
  }
  // A privilege failure returns before the enabled state is touched.
  ORRA_RETURN_IF_ERROR(setPrivilege(user.Username, user.Privilege));
  return setEnabled(user.Username, user.IsEnabled());
}

base::Error UserPlatform::Remove(const UserCtx& user) {
  ORRA_INFO(Log(), "Remove user '{}'", user.Username);
  ORRA_RETURN_IF_ERROR(checkChangeable(user.Username));
  if (int status = api_.UserDel(user.Username); status != kStatusOk) {
    return base::Error::WithCode(status, fmt::format("Unable to process. {}", status));
  }
  return {};
}

base::Error UserPlatform::Rename(std::string_view old_name, std::string_view new_name) {
  ORRA_RETURN_IF_ERROR(checkChangeable(old_name));
  // Both names must pass the name check; only the old one must not be a system account.
  ORRA_RETURN_IF_ERROR(platform::CheckAccountName(new_name));
  const int status = api_.UserSetName(old_name, new_name);
  // Mapped to the shared error that ForceRename tests by identity.
  if (status == platform::kStatusUserExists) return ErrUserAlreadyExistsWhileRename();
  if (status != kStatusOk) {
    return base::Error::WithCode(status,
                                 fmt::format("Rename procNetUserSetInfo.Call failed, {}", status));
  }
  return {};
}

base::Error UserPlatform::SetDisplayName(std::string_view name, std::string_view full_name) {
  ORRA_RETURN_IF_ERROR(checkChangeable(name));
  return setDisplayName(name, full_name);
}

// Writes full_name as given; Modify passes it even when empty, unlike Create.
base::Error UserPlatform::setDisplayName(std::string_view name, std::string_view full_name) {
  if (int status = api_.UserSetFullName(name, full_name); status != kStatusOk) {
    return base::Error::WithCode(
        status, fmt::format("SetDisplayName procNetUserSetInfo.Call failed, {}", status));
  }
  return {};
}

base::Error UserPlatform::SetEnabled(std::string_view name, bool enabled) {
  ORRA_RETURN_IF_ERROR(checkChangeable(name));
  return setEnabled(name, enabled);
}

base::Error UserPlatform::setEnabled(std::string_view name, bool enabled) {
  ORRA_ASSIGN_OR_RETURN(auto info, readAccount(name));
  // Read, change one bit, write back: every other flag of the account is kept.
  const uint32_t flags = enabled ? info.flags & ~platform::kFlagAccountDisable
                                 : info.flags | platform::kFlagAccountDisable;
  return userSetFlags(name, flags);
}

base::Error UserPlatform::SetPrivilege(std::string_view name, std::string_view privilege) {
  ORRA_RETURN_IF_ERROR(checkChangeable(name));
  return setPrivilege(name, privilege);
}

base::Error UserPlatform::setPrivilege(std::string_view name, std::string_view privilege) {
  ORRA_ASSIGN_OR_RETURN(auto computer, computerName(), "Unable to get computer name ({})");
  // Members are named "<computer>\<name>", with the computer name read on every call.
  const std::string member = computer + "\\" + std::string(name);
  const bool admin = MapsToAdministrators(privilege);
  // Leave the opposite group first, then join the target: "sudo" leaves users and joins
  // administrators, "general" the reverse. A failed removal stops before the add.
  ORRA_RETURN_IF_ERROR(changeGroup(member, admin ? users_group_ : admins_group_, "delete"));
  return changeGroup(member, admin ? admins_group_ : users_group_, "add");
}

base::Error UserPlatform::AdjustServiceGroup(std::string_view service, std::string_view action) {
  // Service accounts are named "NT Service\<service>"; only the administrators group is touched.
  return changeGroup("NT Service\\" + std::string(service), admins_group_, action);
}

}  // namespace orra::accounts
