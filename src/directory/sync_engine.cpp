/*
 * Keeps local accounts and the directory's stored users in step, always under the sync-critical
 * lock. SyncUser removes stored rows whose accounts are gone. It then either asks the cloud about
 * stored users by ID and new accounts by name, or, in a local sync, reapplies each stored row to
 * its account. syncUsers handles a cloud answer. Not-found, forbidden and unlicensed users are
 * signed out, disabled and removed. Valid users have their rows recomputed and their renames and
 * account changes applied. All row changes collect in one PendingRows that is written once, after
 * which activity events are flushed and waiting sign-ins are released.
 */
#include "directory/sync_engine.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "accounts/local_accounts.h"
#include "accounts/sync_critical.h"
#include "accounts/user_platform.h"
#include "activity/events.h"
#include "base/utf8.h"
#include "cloud/protocol/channels.h"
#include "directory/directory_log.h"
#include "platform/account_api.h"

namespace orra::directory {
namespace {

using cloud::protocol::GetSingleUser;
using cloud::protocol::GetUsers;
using cloud::protocol::kIdTypeID;
using cloud::protocol::kIdTypeUsername;
using cloud::protocol::UserInfo;
using vault::db::ErrUserNotFound;
using vault::db::RandomDbUserCtx;

// The format and kRenameMaxTries are passed both to the candidate search in renameIfLocalExists
// and to ForceRename, so the search walks the same names ForceRename is given.
constexpr std::string_view kRenameConflictFormat = "%s-%d";
// From this many users in one answer, reading all stored rows at once is the cheaper way.
constexpr size_t kPreloadFromUsers = 32;
constexpr int kRenameMaxTries = 999;

// A difference in either salt or verifier counts as a changed password.
bool passwordChanged(const accounts::UserCtx& stored, const UserInfo& u) {
  return stored.SrpSalt != u.srpSalt || stored.SrpVerifier != u.srpVerifier;
}

}  // namespace

// ---- activity ----

void BatchedActivityRecorder::add(std::string_view event, std::vector<std::string> args) {
  // Each event gets id 0, info level, the current time and the system actor, and stays in memory
  // until Flush.
  pending_.push_back(vault::db::ActivityCtx{
      0, activity::kLevelInfo, std::chrono::system_clock::now(),
      std::string(activity::kActorSystem), std::string(event), std::move(args)});
}

void BatchedActivityRecorder::AddUserSignedOut(std::string_view user) {
  add(activity::kEventUserSignedOut, {std::string(user), cache_.deviceName()});
}
void BatchedActivityRecorder::AddUserDisabled(std::string_view user) {
  add(activity::kEventUserDisabled, {std::string(user), cache_.deviceName()});
}
void BatchedActivityRecorder::AddUserEnabled(std::string_view user) {
  add(activity::kEventUserEnabled, {std::string(user), cache_.deviceName()});
}
void BatchedActivityRecorder::AddUserRenamed(std::string_view old_name, std::string_view new_name) {
  add(activity::kEventUserRenamed,
      {std::string(old_name), std::string(new_name), cache_.deviceName()});
}
void BatchedActivityRecorder::AddUserPrivilegeChanged(std::string_view user,
                                                      std::string_view old_privilege,
                                                      std::string_view new_privilege) {
  add(activity::kEventUserPrivilegeChanged,
      {std::string(user), activity::privilegeLabel(old_privilege),
       activity::privilegeLabel(new_privilege), cache_.deviceName()});
}

void BatchedActivityRecorder::Flush() {
  // pending_ is cleared after the insert whatever its result, so the same events are never
  // inserted twice; the pending flag is set in either case.
  if (pending_.empty()) return;
  if (base::Error err = cache_.db().InsertActivityCache(pending_); err.failed()) {
    ORRA_ERROR(HandlerLog(), "InsertActivityCache: {}", err);
  }
  pending_.clear();
  cache_.pending().Set(true);
}

// ---- the engine ----

base::Error SyncEngine::SyncUser(bool local) {
  ORRA_INFO(HandlerLog(), "Sync locally = {}", local);
  accounts::SyncCriticalSection critical(HandlerLog(), links_.syncCritical);
  // Without the lock the sync is skipped and reported to the caller as success.
  if (!critical.held()) return {};
  return syncUserLocked(local);
}

bool SyncEngine::keptWithoutAccount(const accounts::UserCtx& row) const {
  // The callback is optional; when it is empty, every stored row without an account is removed.
  return links_.keepWithoutAccount && links_.keepWithoutAccount(row);
}

base::Error SyncEngine::syncUserLocked(bool local) {
  auto listed = links_.accounts.List();
  if (!listed) {
    ORRA_ERROR(HandlerLog(), "Failed to List local usernames, {}", listed.error());
    return listed.error();
  }
  std::vector<std::string> names;
  // Reserved names are dropped first, so they are never asked about, removed for or modified.
  for (std::string& name : *listed) {
    if (!accounts::IsReservedName(name)) names.push_back(std::move(name));
  }
  // A local sync turns remote as soon as one account was not in the previous listing. With last
  // [a, b] and now [a, b, c], c makes it remote. On the first call the previous list is empty, so
  // any account does.
  if (local) {
    const accounts::UsernameSet last(last_local_usernames_);
    for (const std::string& name : names) {
      if (!last.Contains(name)) {
        ORRA_INFO(HandlerLog(), "user '{}' is a new user, sync remotely", name);
        local = false;
        break;
      }
    }
  }
  // The new listing is remembered now; `previous` is kept so a failed request can put it back.
  std::vector<std::string> previous = std::exchange(last_local_usernames_, names);
  const accounts::UsernameSet listed_names(names);

  auto rows = links_.store.ListUsers();
  if (!rows) {
    ORRA_ERROR(HandlerLog(), "Failed to List db users, {}", rows.error());
    return rows.error();
  }
  // The first failing delete returns at once, leaving later stale rows for the next sync.
  for (const accounts::UserCtx& row : *rows) {
    if (listed_names.Contains(row.Username) || keptWithoutAccount(row)) continue;
    ORRA_DEBUG(HandlerLog(), "Remove account {} from db", row.Username);
    if (base::Error err = links_.store.DeleteVerifier(row); err.failed()) {
      ORRA_ERROR(HandlerLog(), "VerifierDb Delete failed {} {}", row.Username, err);
      return err;
    }
    if (base::Error err = links_.store.DeleteRandom(row.UserID); err.failed()) {
      ORRA_ERROR(HandlerLog(), "RandomDb Delete failed {} {}", row.UserID, err);
      return err;
    }
  }
  // Listed again so the rest of the sync sees the store after the deletions.
  rows = links_.store.ListUsers();
  if (!rows) {
    ORRA_ERROR(HandlerLog(), "Failed to List db users, {}", rows.error());
    return rows.error();
  }

  if (!local) {
    base::Error err;
    if (!rows->empty()) {
      // Stored users are asked for by ID with their stored version; this request is sent only when
      // rows exist.
      GetUsers byId{{}, std::string(kIdTypeID)};
      for (const accounts::UserCtx& row : *rows) byId.users.push_back({row.UserID, row.Version});
      err = links_.sendUsers(byId);
    }
    if (err.ok()) {
      // Accounts with no stored row are asked for by name with version 0, and only once the ID
      // request succeeded.
      GetUsers byName{{}, std::string(kIdTypeUsername)};
      const accounts::UsernameSet stored(
          *rows, [](const accounts::UserCtx& row) -> const std::string& { return row.Username; });
      for (const std::string& name : names) {
        if (!stored.Contains(name)) byName.users.push_back({name, 0});
      }
      if (!byName.users.empty()) err = links_.sendUsers(byName);
    }
    if (err.failed()) {
      ORRA_ERROR(HandlerLog(), "Failed to buffer response '{}'", err);
      // The new accounts were not asked about: the next local sync asks again.
      last_local_usernames_ = std::move(previous);
    }
    return err;
  }

  base::Error last;
  for (const accounts::UserCtx& row : *rows) {
    // Returns the last Modify's result: if a fails and b then succeeds, the sync reports success
    // and only the log shows a's failure.
    if (!listed_names.Contains(row.Username)) continue;  // kept for a first sign-in: no account yet
    last = links_.accounts.Modify(row);
    if (last.failed()) ORRA_ERROR(HandlerLog(), "Modify user {} failed {}", row.Username, last);
  }
  return last;
}

// The account work of an answer runs first, outside any database transaction, and decides
// what the rows become; the rows are then written in one short transaction per database, so a
// slow sign-out or usermod never holds the databases from the sign-ins and the status.
void SyncEngine::syncUsers(const std::vector<accounts::UserCtx>& stored,
                           const std::vector<std::string>& notFound,
                           const std::vector<std::string>& forbidden,
                           const std::vector<UserInfo>& users, const std::string& idType) {
  accounts::SyncCriticalSection critical(HandlerLog(), links_.syncCritical);
  if (!critical.held()) return;

  // The not-found and forbidden texts are followed by unlicensed users, named by username or ID to
  // match idType.
  std::vector<std::string> invalid = notFound;
  invalid.insert(invalid.end(), forbidden.begin(), forbidden.end());
  std::vector<const UserInfo*> valid;
  for (const UserInfo& u : users) {
    if (u.license) {
      valid.push_back(&u);
    } else {
      invalid.push_back(idType == kIdTypeUsername ? u.username : u.id);
    }
  }

  Answer answer{stored, {}, {}, {}};
  // A large answer reads every stored row in one query per database instead of one query per
  // user; the one-user answer a sign-in waits for looks up its own rows by key, whatever the
  // number of users stored.
  if (valid.size() + invalid.size() >= kPreloadFromUsers) {
    auto verifier_rows = links_.store.ListUsers();
    auto random_rows = links_.store.ListRandomUsers();
    if (verifier_rows && random_rows) answer.rows.Preload(*verifier_rows, *random_rows);
  }
  // Invalid users go first, so a row removed there reads as not found to later lookups by valid
  // users in the same answer.
  handleInvalidUsers(invalid, idType, answer);
  handleValidUsers(valid, answer);
  writeRows(answer.rows);
  links_.activity.Flush();
  // Released after the rows are committed, so a released sign-in reads the new rows. Reverse
  // iterators, not a reversing view: clang 14 cannot use libstdc++ 12's views.
  for (auto user = answer.invalid.rbegin(); user != answer.invalid.rend(); ++user) {
    links_.login.Done(*user, true);
  }
  for (auto user = answer.valid.rbegin(); user != answer.valid.rend(); ++user) {
    links_.login.Done(*user, false);
  }
}

void SyncEngine::handleInvalidUsers(const std::vector<std::string>& invalid,
                                    const std::string& idType, Answer& answer) {
  // An answer with no invalid users skips building the lookup map.
  if (invalid.empty()) return;
  // The stored row each text names, the last one where several do: one lookup per text.
  const bool byName = idType == kIdTypeUsername;
  // Names are folded so username matching follows base::utf8::Fold; IDs must match exactly. For
  // any other idType the map stays empty and no row is found.
  const auto key = [byName](std::string_view text) {
    return byName ? base::utf8::Fold(text) : std::string(text);
  };
  std::unordered_map<std::string, const accounts::UserCtx*> rows;
  if (byName || idType == kIdTypeID) {
    rows.reserve(answer.stored.size());
    // A later row with the same key overwrites an earlier one, giving the last one.
    for (const accounts::UserCtx& r : answer.stored) rows[key(byName ? r.Username : r.UserID)] = &r;
  }
  for (const std::string& t : invalid) {
    // An ID that matches no row leaves the name empty, so that user is not released; a username is
    // always released.
    std::string name = byName ? t : "";
    const auto found = rows.find(key(t));
    const accounts::UserCtx* row = found == rows.end() ? nullptr : found->second;
    if (row != nullptr) name = row->Username;
    if (!name.empty()) {
      accounts::UserCtx release;
      release.Username = name;
      answer.invalid.push_back(std::move(release));
    }
    // Reserved names are still released but never disabled or removed.
    if (row == nullptr || accounts::IsReservedName(name)) continue;
    // The rows that drive the disable go only once it is done, so a failed one is tried again
    // at the next sync.
    if (!disableInvalidUser(name, *row)) continue;
    ORRA_INFO(HandlerLog(), "Remove account {} from db", name);
    answer.rows.Remove(*row);
  }
}

bool SyncEngine::disableInvalidUser(const std::string& name, const accounts::UserCtx& row) {
  accounts::UserInterface& accounts = links_.accounts;
  // The account calls below run inside one ScopedBatch on the account interface.
  platform::ScopedBatch batch(accounts);
  auto present = accounts.IsExists(name);
  if (!present) {
    ORRA_ERROR(HandlerLog(), "user.IsExists {} {}", name, present.error());
    return false;
  }
  // An account that no longer exists counts as done, so its rows are removed.
  if (!*present) return true;
  base::Error logout = accounts.Logout(name);
  if (logout.ok()) {
    links_.activity.AddUserSignedOut(name);
  } else if (!logout.Is(accounts::ErrUserAlreadyLoggedOut())) {
    ORRA_ERROR(HandlerLog(), "user.Logout {} {}", name, logout);
    return false;
  }
  auto enabled = accounts.GetEnabled(name);
  if (!enabled) {
    ORRA_ERROR(HandlerLog(), "user.GetEnabled {} {}", row.UserID, enabled.error());
    return false;
  }
  // An account that is already disabled counts as done, without a disable event.
  if (!*enabled) return true;
  if (base::Error err = accounts.SetEnabled(name, false); err.failed()) {
    ORRA_ERROR(HandlerLog(), "user.SetEnabled {} {}", name, err);
    return false;
  }
  links_.activity.AddUserDisabled(name);
  return true;
}

void SyncEngine::handleValidUsers(const std::vector<const UserInfo*>& valid, Answer& answer) {
  for (const UserInfo* u : valid) {
    // Every valid user is queued for release, even one whose handling stops early below.
    answer.valid.push_back(accounts::UserCtxFromUserInfo(*u));
    handleValidUser(*u, answer);
  }
}

void SyncEngine::handleValidUser(const UserInfo& u, Answer& answer) {
  auto read = answer.rows.GetByUserID(links_.store, u.id);
  bool found = read.has_value();
  // Any error other than not-found stops this user without writing rows.
  if (!found && !read.error().Is(ErrUserNotFound())) {
    ORRA_ERROR(HandlerLog(), "Update account (GetByUsername) failed {}, {}", u.username,
               read.error());
    return;
  }
  if (accounts::IsReservedName(u.username)) return;
  // A user with no stored row gets an empty stored row, which makes getPwDirty return true.
  accounts::UserCtx stored = found ? *read : accounts::UserCtx{};

  bool dirty = getPwDirty(found, stored, u);
  auto random = randomRow(dirty, u, answer.rows);
  if (!random) {
    ORRA_ERROR(HandlerLog(), "fail to insert into random db ({})", random.error());
    return;
  }
  accounts::UserCtx record = accounts::UserCtxFromUserInfo(u);

  platform::ScopedBatch batch(links_.accounts);
  // A rename is attempted only when the stored name differs under SameUsername.
  if (found && !accounts::SameUsername(stored.Username, u.username)) {
    if (renameIfLocalExists(stored.Username, u.username, answer).failed()) {
      // The rows keep the name the account still has, so the rename is tried again.
      record.Username = stored.Username;
      random->Username = stored.Username;
      answer.rows.Write(record, *random);
      return;
    }
  }
  auto present = links_.accounts.IsExists(u.username);
  if (!present && present.error().Is(accounts::ErrUserNameAmbiguous())) {
    // Neither account is taken for the directory's: nothing is changed or stored.
    ORRA_WARN(HandlerLog(), "'{}' not synced: {}", u.username, present.error());
    return;
  }
  // Written before the IsExists result is checked, so the rows are stored even when that check
  // failed.
  answer.rows.Write(record, *random);
  if (!present) {
    ORRA_ERROR(HandlerLog(), "user.IsExists {} ({})", u.username, present.error());
    return;
  }
  if (*present) {
    modifyUserAndNotify(found, u, stored).IgnoreError();
  } else {
    ORRA_INFO(HandlerLog(), "'{}' not exist locally, no need to modify", u.username);
  }
}

// A user seen for the first time is always dirty.
bool SyncEngine::getPwDirty(bool found, const accounts::UserCtx& stored, const UserInfo& u) {
  if (!found) return true;
  if (!passwordChanged(stored, u)) return false;
  ORRA_INFO(HandlerLog(), "{} password changed", u.username);
  return true;
}

base::Result<RandomDbUserCtx> SyncEngine::randomRow(bool dirty, const UserInfo& u,
                                                    PendingRows& rows) {
  RandomDbUserCtx row;
  // A dirty user starts from an empty random row, dropping every stored field. A clean one copies
  // the stored row, or starts empty if none is stored. The directory's fields below overwrite
  // either.
  if (dirty) {
    row.PwDirty = true;
  } else {
    auto existing = rows.GetRandomUser(links_.store, u.id);
    if (existing) {
      row = *existing;
    } else if (!existing.error().Is(ErrUserNotFound())) {
      ORRA_ERROR(HandlerLog(), "Failed to GetUser {}", existing.error());
      return base::Fail(existing.error());
    }
  }
  row.UserID = u.id;
  row.Username = u.username;
  row.HashType = u.hashType;
  row.HashMeta = u.hashMeta;
  row.FullName = u.displayName;
  return row;
}

base::Error SyncEngine::renameIfLocalExists(const std::string& old_name,
                                            const std::string& new_name, Answer& answer) {
  accounts::UserInterface& accounts = links_.accounts;
  auto present = accounts.IsExists(old_name);
  if (!present) {
    ORRA_ERROR(HandlerLog(), "user.IsExists {} ({})", old_name, present.error());
    return present.error();
  }
  // With the old account gone there is nothing to rename, and the rows take the new name.
  if (!*present) {
    ORRA_INFO(HandlerLog(), "'{}' not exist locally, not need to rename to {}", old_name, new_name);
    return {};
  }
  auto holder = conflictHolder(new_name, answer);
  if (!holder) {
    ORRA_ERROR(HandlerLog(), "ForceRename from {} to {} ({})", old_name, new_name, holder.error());
    return holder.error();
  }
  ORRA_INFO(HandlerLog(), "User rename from {} to {}", old_name, new_name);
  // A user who is already signed out does not stop the rename.
  if (base::Error err = accounts.LogoutWithoutCheck(old_name);
      err.failed() && !err.Is(accounts::ErrUserAlreadyLoggedOut())) {
    ORRA_ERROR(HandlerLog(), "LogoutWithoutCheck {} ({})", old_name, err);
    return err;
  }
  // ForceRename moves the holder to the first free conflict name: found before it runs, so the
  // holder's rows can follow its account.
  std::string aside;
  // The search runs only when another directory user holds the new name, trying candidates 1 to
  // 999 until one is free. A candidate whose check fails is passed over. If none is free, aside
  // stays empty and the holder's rows are left as they are.
  for (int i = 1; *holder != nullptr && i <= kRenameMaxTries && aside.empty(); ++i) {
    std::string candidate = accounts::getNameForRename(kRenameConflictFormat, new_name, i);
    auto taken = accounts.IsExists(candidate);
    if (taken && !*taken) aside = std::move(candidate);
  }
  base::Error err =
      accounts.ForceRename(old_name, new_name, kRenameConflictFormat, kRenameMaxTries);
  if (err.failed()) {
    ORRA_ERROR(HandlerLog(), "ForceRename from {} to {} ({})", old_name, new_name, err);
    return err;
  }
  links_.activity.AddUserRenamed(old_name, new_name);
  if (*holder != nullptr && !aside.empty()) moveRows(**holder, aside, answer.rows);
  return {};
}

// The stored directory user whose account holds `name` (null when no account does). An account
// the directory does not manage is never moved aside: its name may carry sudoers rules, cron
// jobs or files, so the rename waits.
base::Result<const accounts::UserCtx*> SyncEngine::conflictHolder(const std::string& name,
                                                                  Answer& answer) {
  auto taken = links_.accounts.IsExists(name);
  // A failed check of the new name fails the whole rename.
  if (!taken) return base::Fail(taken.error());
  if (!*taken) return static_cast<const accounts::UserCtx*>(nullptr);
  for (const accounts::UserCtx& row : answer.stored) {
    auto current = answer.rows.GetByUserID(links_.store, row.UserID);
    // Compares the pending-aware name, so a holder already moved aside earlier in this answer no
    // longer matches.
    if (current && accounts::SameUsername(current->Username, name)) {
      return &row;
    }
  }
  return base::Fail(base::Errorf(
      "the local account {} is not a directory user and keeps its name; the rename waits", name));
}

void SyncEngine::moveRows(const accounts::UserCtx& holder, const std::string& name,
                          PendingRows& rows) {
  auto verifier = rows.GetByUserID(links_.store, holder.UserID);
  auto random = rows.GetRandomUser(links_.store, holder.UserID);
  // When either of the holder's rows is missing, nothing is moved.
  if (!verifier || !random) return;
  verifier->Username = name;
  random->Username = name;
  rows.Write(*verifier, *random);
}

base::Error SyncEngine::modifyUserAndNotify(bool found, const UserInfo& u,
                                            const accounts::UserCtx& stored) {
  accounts::UserInterface& accounts = links_.accounts;
  const std::string& name = u.username;
  // Read once for the session rule and the event: signing out does not change it.
  const auto before = accounts.GetPrivilege(name);
  // Sign-out is decided before the privilege error is checked, so a password change or inactive
  // status still signs the user out when GetPrivilege failed.
  if (isNeedLogout(found, stored, u, before)) {
    base::Error logout = accounts.Logout(name);
    if (logout.ok()) {
      links_.activity.AddUserSignedOut(name);
    } else if (!logout.Is(accounts::ErrUserAlreadyLoggedOut())) {
      ORRA_ERROR(HandlerLog(), "user.Logout {} ({})", name, logout);
      return logout;
    }
  }
  if (!before) {
    ORRA_ERROR(HandlerLog(), "user.GetPrivilege {} ({})", name, before.error());
    return before.error();
  }
  auto was_enabled = accounts.GetEnabled(name);
  if (!was_enabled) {
    ORRA_ERROR(HandlerLog(), "user.GetEnabled '{}' ({})", name, was_enabled.error());
    return was_enabled.error();
  }
  accounts::UserCtx record = accounts::UserCtxFromUserInfo(u);
  if (base::Error err = accounts.Modify(record); err.failed()) {
    ORRA_ERROR(HandlerLog(), "Update account (Modify) failed {}, {}", name, err);
    return err;
  }
  // An event is recorded only when the enabled state actually changes: from enabled to disabled
  // gives AddUserDisabled.
  if (*was_enabled != record.IsEnabled()) {
    if (*was_enabled) {
      links_.activity.AddUserDisabled(name);
    } else {
      links_.activity.AddUserEnabled(name);
    }
  }
  // Compared as the event words them: an empty or "local_admin" privilege is the users group the
  // account is already in, and "general user to general user" would be news at every sync.
  if (activity::privilegeLabel(*before) != activity::privilegeLabel(u.privilege)) {
    links_.activity.AddUserPrivilegeChanged(name, *before, u.privilege);
  }
  return {};
}

bool isPrivilegeLowered(std::string_view current, std::string_view wanted) {
  using accounts::kPrivilegeAdministrator, accounts::kPrivilegeGeneral, accounts::kPrivilegeSudo,
      accounts::kPrivilegeLocalAdmin;
  // Lowered means administrator to sudo or general, or sudo or local_admin to general. Any other
  // pair, including general to anything, is not a lowering.
  return (current == kPrivilegeAdministrator &&
          (wanted == kPrivilegeSudo || wanted == kPrivilegeGeneral)) ||
         ((current == kPrivilegeSudo || current == kPrivilegeLocalAdmin) &&
          wanted == kPrivilegeGeneral);
}

bool SyncEngine::isNeedLogout(bool found, const accounts::UserCtx& stored, const UserInfo& u,
                              const base::Result<std::string>& current) {
  if (found && passwordChanged(stored, u)) {
    ORRA_INFO(HandlerLog(), "{} password changed", u.username);
    return true;
  }
  // Any status other than active signs the user out, before the privilege is even looked at.
  if (u.userStatus != accounts::UserCtx::kStatusActive) {
    ORRA_INFO(HandlerLog(), "{} status not active", u.username);
    return true;
  }
  if (!current) {
    ORRA_ERROR(HandlerLog(), "user.GetPrivilege '{}' ({})", u.username, current.error());
    return false;
  }
  // A lowering that keeps the account in the administrators group ("administrator" to "sudo")
  // changes nothing the session holds, and would sign the user out at every sync.
  if (isPrivilegeLowered(*current, u.privilege) && !accounts::MapsToAdministrators(u.privilege)) {
    ORRA_INFO(HandlerLog(), "{} privilege lower {} => {}", u.username, *current, u.privilege);
    return true;
  }
  return false;
}

}  // namespace orra::directory
