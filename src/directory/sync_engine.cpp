#include "directory/sync_engine.h"

#include <algorithm>
#include <utility>

#include "accounts/local_accounts.h"
#include "accounts/sync_critical.h"
#include "cloud/conversation.h"
#include "cloud/protocol/channels.h"
#include "directory/directory_log.h"
#include "vault/db/base_db.h"

namespace orra::directory {
namespace {

using cloud::protocol::GetSingleUser;
using cloud::protocol::GetUsers;
using cloud::protocol::kIdTypeID;
using cloud::protocol::kIdTypeUsername;
using cloud::protocol::UserInfo;
using vault::db::ErrUserNotFound;
using vault::db::RandomDbUserCtx;
using vault::db::VerifierDbUserCtx;

constexpr std::string_view kRenameConflictFormat = "%s-%d";
constexpr int kRenameMaxTries = 999;

bool exists(std::string_view name, const std::vector<std::string>& names) {
  return std::ranges::any_of(names,
                             [&](const std::string& n) { return accounts::SameUsername(name, n); });
}

bool passwordChanged(const accounts::UserCtx& stored, const UserInfo& u) {
  return stored.SrpSalt != u.srpSalt || stored.SrpVerifier != u.srpVerifier;
}

}  // namespace

// ---- activity ----

void BatchedActivityRecorder::add(std::string_view event, std::vector<std::string> args) {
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
  if (!critical.held()) return {};
  return syncUserLocked(local);
}

base::Error SyncEngine::syncUserLocked(bool local) {
  auto listed = links_.accounts.List();
  if (!listed) {
    ORRA_ERROR(HandlerLog(), "Failed to List local usernames, {}", listed.error());
    return listed.error();
  }
  std::vector<std::string> names;
  for (std::string& name : *listed) {
    if (!accounts::IsReservedName(name)) names.push_back(std::move(name));
  }
  if (local) {
    for (const std::string& name : names) {
      if (!exists(name, lastLocalUsernames_)) {
        ORRA_INFO(HandlerLog(), "user '{}' is a new user, sync remotely", name);
        local = false;
        break;
      }
    }
  }
  std::vector<std::string> previous = std::exchange(lastLocalUsernames_, names);

  auto rows = links_.store.ListUsers();
  if (!rows) {
    ORRA_ERROR(HandlerLog(), "Failed to List db users, {}", rows.error());
    return rows.error();
  }
  for (const accounts::UserCtx& row : *rows) {
    if (exists(row.Username, names)) continue;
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
  rows = links_.store.ListUsers();
  if (!rows) {
    ORRA_ERROR(HandlerLog(), "Failed to List db users, {}", rows.error());
    return rows.error();
  }

  if (!local) {
    base::Error err;
    if (!rows->empty()) {
      GetUsers byId{{}, std::string(kIdTypeID)};
      for (const accounts::UserCtx& row : *rows) byId.users.push_back({row.UserID, row.Version});
      err = links_.sendUsers(byId);
    }
    if (err.ok()) {
      GetUsers byName{{}, std::string(kIdTypeUsername)};
      for (const std::string& name : names) {
        bool stored = std::ranges::any_of(*rows, [&](const accounts::UserCtx& row) {
          return accounts::SameUsername(name, row.Username);
        });
        if (!stored) byName.users.push_back({name, 0});
      }
      if (!byName.users.empty()) err = links_.sendUsers(byName);
    }
    if (err.failed()) {
      ORRA_ERROR(HandlerLog(), "Failed to buffer response '{}'", err);
      // The new accounts were not asked about: the next local sync asks again.
      lastLocalUsernames_ = std::move(previous);
    }
    return err;
  }

  base::Error last;
  for (const accounts::UserCtx& row : *rows) {
    last = links_.accounts.Modify(row);
    if (last.failed()) ORRA_ERROR(HandlerLog(), "Modify user {} failed {}", row.Username, last);
  }
  return last;
}

void SyncEngine::syncUsers(const std::vector<accounts::UserCtx>& stored,
                           const std::vector<std::string>& notFound,
                           const std::vector<std::string>& forbidden,
                           const std::vector<UserInfo>& users, const std::string& idType) {
  accounts::SyncCriticalSection critical(HandlerLog(), links_.syncCritical);
  if (!critical.held()) return;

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

  if (base::Error err = links_.store.BeginBatch(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "begin user batch: {}", err);
  }
  Releases releases;
  handleInvalidUsers(invalid, idType, stored, releases);
  handleValidUsers(valid, releases);
  // Committed before any sign-in is released, so a released sign-in reads the new rows.
  if (base::Error err = links_.store.CommitBatch(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "commit user batch: {}", err);
  }
  links_.activity.Flush();
  // Reverse iterators, not a reversing view: clang 14 cannot use libstdc++ 12's views.
  for (auto user = releases.invalid.rbegin(); user != releases.invalid.rend(); ++user) {
    links_.login.Done(*user, true);
  }
  for (auto user = releases.valid.rbegin(); user != releases.valid.rend(); ++user) {
    links_.login.Done(*user, false);
  }
}

void SyncEngine::handleInvalidUsers(const std::vector<std::string>& invalid,
                                    const std::string& idType,
                                    const std::vector<accounts::UserCtx>& stored,
                                    Releases& releases) {
  for (const std::string& t : invalid) {
    std::string name = idType == kIdTypeUsername ? t : "";
    const accounts::UserCtx* row = nullptr;
    for (const accounts::UserCtx& r : stored) {
      if ((idType == kIdTypeID && t == r.UserID) ||
          (idType == kIdTypeUsername && accounts::SameUsername(t, r.Username))) {
        row = &r;
      }
    }
    if (row != nullptr) name = row->Username;
    if (!name.empty()) {
      accounts::UserCtx release;
      release.Username = name;
      releases.invalid.push_back(std::move(release));
    }
    if (row == nullptr || accounts::IsReservedName(name)) continue;
    handleInvalidUser(name, *row);
  }
}

void SyncEngine::handleInvalidUser(const std::string& name, const accounts::UserCtx& row) {
  ORRA_INFO(HandlerLog(), "Remove account {} from db", name);
  if (base::Error err = links_.store.BeginUser(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "begin user {}: {}", row.UserID, err);
    return;
  }
  if (base::Error err = links_.store.DeleteVerifier(row); err.failed()) {
    ORRA_ERROR(HandlerLog(), "VerifierDb Delete failed {} {}", row.UserID, err);
    links_.store.EndUser(false);
    return;
  }
  if (base::Error err = links_.store.DeleteRandom(row.UserID); err.failed()) {
    ORRA_ERROR(HandlerLog(), "RandomDb Delete failed {} {}", row.UserID, err);
    links_.store.EndUser(false);
    return;
  }
  links_.store.EndUser(true);

  accounts::UserInterface& accounts = links_.accounts;
  auto present = accounts.IsExists(name);
  if (!present) {
    ORRA_ERROR(HandlerLog(), "user.IsExists {} {}", name, present.error());
    return;
  }
  if (!*present) return;
  base::Error logout = accounts.Logout(name);
  if (logout.ok()) {
    links_.activity.AddUserSignedOut(name);
  } else if (!logout.Is(accounts::ErrUserAlreadyLoggedOut())) {
    ORRA_ERROR(HandlerLog(), "user.Logout {} {}", name, logout);
    return;
  }
  auto enabled = accounts.GetEnabled(name);
  if (!enabled) {
    ORRA_ERROR(HandlerLog(), "user.GetEnabled {} {}", row.UserID, enabled.error());
    return;
  }
  if (!*enabled) return;
  if (base::Error err = accounts.SetEnabled(name, false); err.failed()) {
    ORRA_ERROR(HandlerLog(), "user.SetEnabled {} {}", name, err);
    return;
  }
  links_.activity.AddUserDisabled(name);
}

void SyncEngine::handleValidUsers(const std::vector<const UserInfo*>& valid, Releases& releases) {
  for (const UserInfo* u : valid) {
    releases.valid.push_back(accounts::UserCtxFromUserInfo(*u));
    handleValidUser(*u);
  }
}

void SyncEngine::handleValidUser(const UserInfo& u) {
  auto read = links_.store.GetByUserID(u.id);
  bool found = read.has_value();
  if (!found && !read.error().Is(ErrUserNotFound())) {
    ORRA_ERROR(HandlerLog(), "Update account (GetByUsername) failed {}, {}", u.username,
               read.error());
    return;
  }
  if (accounts::IsReservedName(u.username)) return;
  accounts::UserCtx stored = found ? *read : accounts::UserCtx{};

  if (base::Error err = links_.store.BeginUser(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "begin user {}: {}", u.id, err);
    return;
  }
  bool dirty = getPwDirty(found, stored, u);
  if (base::Error err = insertToRandomDb(dirty, u); err.failed()) {
    ORRA_ERROR(HandlerLog(), "fail to insert into random db ({})", err);
    links_.store.EndUser(false);
    return;
  }
  if (base::Error err = insertToVerifierDb(u); err.failed()) {
    ORRA_ERROR(HandlerLog(), "fail to insert into verifier db ({})", err);
    links_.store.EndUser(false);
    return;
  }
  links_.store.EndUser(true);
  ORRA_INFO(HandlerLog(), "Insert '{}' into db done", u.username);

  if (found && !accounts::SameUsername(stored.Username, u.username)) {
    if (renameIfLocalExists(stored.Username, u.username).failed()) return;
  }
  auto present = links_.accounts.IsExists(u.username);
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

bool SyncEngine::getPwDirty(bool found, const accounts::UserCtx& stored, const UserInfo& u) {
  if (!found) return true;
  if (!passwordChanged(stored, u)) return false;
  ORRA_INFO(HandlerLog(), "{} password changed", u.username);
  return true;
}

base::Error SyncEngine::insertToRandomDb(bool dirty, const UserInfo& u) {
  RandomDbUserCtx row;
  if (dirty) {
    row.PwDirty = true;
  } else {
    auto existing = links_.store.GetRandomUser(u.id);
    if (existing) {
      row = *existing;
    } else if (!existing.error().Is(ErrUserNotFound())) {
      ORRA_ERROR(HandlerLog(), "Failed to GetUser {}", existing.error());
      return existing.error();
    }
  }
  row.UserID = u.id;
  row.Username = u.username;
  row.HashType = u.hashType;
  row.HashMeta = u.hashMeta;
  row.FullName = u.displayName;
  if (base::Error err = links_.store.InsertRandom(row); err.failed()) {
    ORRA_ERROR(HandlerLog(), "Failed to InsertUser {}", err);
    return err;
  }
  return {};
}

base::Error SyncEngine::insertToVerifierDb(const UserInfo& u) {
  return links_.store.InsertVerifier(accounts::UserCtxFromUserInfo(u));
}

base::Error SyncEngine::renameIfLocalExists(const std::string& old_name,
                                            const std::string& new_name) {
  accounts::UserInterface& accounts = links_.accounts;
  auto present = accounts.IsExists(old_name);
  if (!present) {
    ORRA_ERROR(HandlerLog(), "user.IsExists {} ({})", old_name, present.error());
    return present.error();
  }
  if (!*present) {
    ORRA_INFO(HandlerLog(), "'{}' not exist locally, not need to rename to {}", old_name, new_name);
    return {};
  }
  ORRA_INFO(HandlerLog(), "User rename from {} to {}", old_name, new_name);
  if (base::Error err = accounts.LogoutWithoutCheck(old_name); err.failed()) {
    ORRA_ERROR(HandlerLog(), "LogoutWithoutCheck {} ({})", old_name, err);
    return err;
  }
  base::Error err =
      accounts.ForceRename(old_name, new_name, kRenameConflictFormat, kRenameMaxTries);
  if (err.failed()) {
    ORRA_ERROR(HandlerLog(), "ForceRename from {} to {} ({})", old_name, new_name, err);
    return err;
  }
  links_.activity.AddUserRenamed(old_name, new_name);
  return {};
}

base::Error SyncEngine::modifyUserAndNotify(bool found, const UserInfo& u,
                                            const accounts::UserCtx& stored) {
  accounts::UserInterface& accounts = links_.accounts;
  const std::string& name = u.username;
  if (isNeedLogout(found, stored, u)) {
    base::Error logout = accounts.Logout(name);
    if (logout.ok()) {
      links_.activity.AddUserSignedOut(name);
    } else if (!logout.Is(accounts::ErrUserAlreadyLoggedOut())) {
      ORRA_ERROR(HandlerLog(), "user.Logout {} ({})", name, logout);
      return logout;
    }
  }
  auto before = accounts.GetPrivilege(name);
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
  if (*was_enabled != record.IsEnabled()) {
    if (*was_enabled) {
      links_.activity.AddUserDisabled(name);
    } else {
      links_.activity.AddUserEnabled(name);
    }
  }
  if (*before != u.privilege) links_.activity.AddUserPrivilegeChanged(name, *before, u.privilege);
  return {};
}

bool isPrivilegeLowered(std::string_view current, std::string_view wanted) {
  using accounts::kPrivilegeAdministrator, accounts::kPrivilegeGeneral, accounts::kPrivilegeSudo,
      accounts::kPrivilegeLocalAdmin;
  return (current == kPrivilegeAdministrator &&
          (wanted == kPrivilegeSudo || wanted == kPrivilegeGeneral)) ||
         ((current == kPrivilegeSudo || current == kPrivilegeLocalAdmin) &&
          wanted == kPrivilegeGeneral);
}

bool SyncEngine::isNeedLogout(bool found, const accounts::UserCtx& stored, const UserInfo& u) {
  if (found && passwordChanged(stored, u)) {
    ORRA_INFO(HandlerLog(), "{} password changed", u.username);
    return true;
  }
  if (u.userStatus != accounts::UserCtx::kStatusActive) {
    ORRA_INFO(HandlerLog(), "{} status not active", u.username);
    return true;
  }
  auto current = links_.accounts.GetPrivilege(u.username);
  if (!current) {
    ORRA_ERROR(HandlerLog(), "user.GetPrivilege '{}' ({})", u.username, current.error());
    return false;
  }
  if (isPrivilegeLowered(*current, u.privilege)) {
    ORRA_INFO(HandlerLog(), "{} privilege lower {} => {}", u.username, *current, u.privilege);
    return true;
  }
  return false;
}

// ---- the databases ----

namespace {

accounts::UserCtx FromRow(const VerifierDbUserCtx& r) {
  return accounts::UserCtx{r.UserID,      r.Username,  r.DisplayName, r.HashType, r.HashMeta,
                           r.SrpVerifier, r.SrpSalt,   r.UserStatus,  r.UID,      r.GID,
                           r.TOTPKey,     r.Privilege, r.Version};
}

VerifierDbUserCtx ToRow(const accounts::UserCtx& u) {
  return VerifierDbUserCtx{u.UserID,      u.Username,  u.DisplayName, u.HashType, u.HashMeta,
                           u.SrpVerifier, u.SrpSalt,   u.UserStatus,  u.UID,      u.GID,
                           u.TOTPKey,     u.Privilege, u.Version};
}

}  // namespace

struct DbUserStore::Batch {
  std::shared_ptr<vault::db::verifierDb> verifierDb;  // kept while its transaction is open
  base::Result<std::unique_ptr<vault::db::txBatch>> random;
  base::Result<std::unique_ptr<vault::db::txBatch>> verifier;
};

namespace {

// The batch of one database, or the error that kept it from opening.
base::Result<vault::db::txBatch*> open(base::Result<std::unique_ptr<vault::db::txBatch>>& tx) {
  if (!tx) return base::Fail(tx.error());
  return tx->get();
}

// Runs `step` on both batches, stopping at the first failure.
template <typename Step>
base::Error onBoth(base::Result<std::unique_ptr<vault::db::txBatch>>& a,
                   base::Result<std::unique_ptr<vault::db::txBatch>>& b, Step step) {
  for (auto* tx : {&a, &b}) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * batch, open(*tx));
    ORRA_RETURN_IF_ERROR(step(*batch));
  }
  return {};
}

}  // namespace

DbUserStore::DbUserStore(vault::db::randomDb& random,
                         std::function<std::shared_ptr<vault::db::verifierDb>()> verifier)
    : random_(random), verifier_(std::move(verifier)) {}

DbUserStore::~DbUserStore() = default;

base::Result<std::vector<accounts::UserCtx>> DbUserStore::ListUsers() {
  ORRA_ASSIGN_OR_RETURN(std::vector<VerifierDbUserCtx> rows, verifier_()->ListUsers());
  std::vector<accounts::UserCtx> users;
  users.reserve(rows.size());
  for (const VerifierDbUserCtx& row : rows) users.push_back(FromRow(row));
  return users;
}

base::Result<accounts::UserCtx> DbUserStore::GetByUserID(const std::string& user_id) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->verifier));
    ORRA_ASSIGN_OR_RETURN(VerifierDbUserCtx row,
                          vault::db::verifierDb::GetByUserIDIn(*tx, user_id));
    return FromRow(row);
  }
  ORRA_ASSIGN_OR_RETURN(VerifierDbUserCtx row, verifier_()->GetByUserID(user_id));
  return FromRow(row);
}

base::Error DbUserStore::InsertVerifier(const accounts::UserCtx& user) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->verifier));
    return vault::db::verifierDb::InsertIn(*tx, ToRow(user));
  }
  return verifier_()->Insert({ToRow(user)});
}

base::Error DbUserStore::DeleteVerifier(const accounts::UserCtx& user) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->verifier));
    return vault::db::verifierDb::DeleteIn(*tx, user.UserID);
  }
  return verifier_()->Delete({ToRow(user)});
}

base::Result<RandomDbUserCtx> DbUserStore::GetRandomUser(const std::string& user_id) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->random));
    return vault::db::randomDb::GetUserIn(*tx, user_id);
  }
  return random_.GetUser(user_id, "");
}

base::Error DbUserStore::InsertRandom(const RandomDbUserCtx& row) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->random));
    return vault::db::randomDb::InsertUserIn(*tx, row);
  }
  return random_.InsertUser({row});
}

base::Error DbUserStore::DeleteRandom(const std::string& user_id) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->random));
    return vault::db::randomDb::DeleteUserIn(*tx, user_id);
  }
  return random_.DeleteUser(user_id);
}

base::Error DbUserStore::BeginBatch() {
  batch_ = std::make_unique<Batch>();
  batch_->verifierDb = verifier_();
  batch_->random = random_.BeginBatch();
  batch_->verifier = batch_->verifierDb->BeginBatch();
  if (!batch_->random) return batch_->random.error();
  if (!batch_->verifier) return batch_->verifier.error();
  return {};
}

base::Error DbUserStore::BeginUser() {
  if (!batch_) return {};
  return onBoth(batch_->random, batch_->verifier,
                [](vault::db::txBatch& tx) { return tx.Savepoint(); });
}

void DbUserStore::EndUser(bool keep) {
  if (!batch_) return;
  base::Error err = onBoth(batch_->random, batch_->verifier, [keep](vault::db::txBatch& tx) {
    return keep ? tx.Release() : tx.RollbackUnit();
  });
  // A unit that cannot be ended leaves the transaction in doubt: give the whole batch up.
  if (err.failed()) {
    ORRA_ERROR(HandlerLog(), "end of user batch unit: {}", err);
    batch_->random = base::Fail(err);
    batch_->verifier = base::Fail(err);
  }
}

base::Error DbUserStore::CommitBatch() {
  if (!batch_) return {};
  std::unique_ptr<Batch> batch = std::move(batch_);
  return onBoth(batch->random, batch->verifier, [](vault::db::txBatch& tx) { return tx.Commit(); });
}

// ---- the process's engine ----

SyncEngine& DefaultSyncEngine() {
  static DbUserStore store(vault::db::RandomDb(), [] { return vault::db::VerifierDb(); });
  static BatchedActivityRecorder recorder(activity::Activity());
  static SyncEngine engine(SyncLinks{
      .accounts = accounts::LocalAccounts(),
      .syncCritical = core::SyncCritical(),
      .store = store,
      .activity = recorder,
      .login = login::DefaultLoginManager(),
      .sendUsers = [](const GetUsers& request) -> base::Error {
        ORRA_ASSIGN_OR_RETURN(
            const cloud::Buffered outcome,
            cloud::Conversation().BufferResponseOutcome(cloud::protocol::kChannelUser, request));
        // Dropped for want of a connection is no success: the request must be made again.
        if (outcome == cloud::Buffered::kDropped) {
          return base::Error::New("not connected to the cloud");
        }
        return {};
      },
  });
  return engine;
}

}  // namespace orra::directory
