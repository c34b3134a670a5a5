#pragma once

// The sync engine behind AgentSyncService and syncUsers, over the collaborators it is given:
// the account interface, the user-sync lock, the user rows of both databases, the activity
// recorders, the login manager and the sender of user queries.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "activity/activity.h"
#include "base/error.h"
#include "cloud/protocol/payloads.h"
#include "core/syslock.h"
#include "login/login_manager.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"

namespace orra::directory {

// The user rows of the verifier and random-key databases. One cloud answer is applied as one
// batch: BeginBatch opens a transaction on each database, every user's writes run between
// BeginUser and EndUser (which keeps them, or undoes that user's writes alone), and
// CommitBatch makes the batch durable. Outside a batch every write stands on its own.
class UserStore {
 public:
  virtual ~UserStore() = default;

  virtual base::Result<std::vector<accounts::UserCtx>> ListUsers() = 0;
  // ErrUserNotFound when the verifier database has no row of the id.
  virtual base::Result<accounts::UserCtx> GetByUserID(const std::string& user_id) = 0;
  // Replaces the row of the same UserID.
  virtual base::Error InsertVerifier(const accounts::UserCtx& user) = 0;
  virtual base::Error DeleteVerifier(const accounts::UserCtx& user) = 0;
  // ErrUserNotFound when the random-key database has no row of the id.
  virtual base::Result<vault::db::RandomDbUserCtx> GetRandomUser(const std::string& user_id) = 0;
  // Replaces the user's row, keeping a stored last sign-in time.
  virtual base::Error InsertRandom(const vault::db::RandomDbUserCtx& row) = 0;
  virtual base::Error DeleteRandom(const std::string& user_id) = 0;

  virtual base::Error BeginBatch() { return {}; }
  virtual base::Error BeginUser() { return {}; }
  virtual void EndUser(bool keep) { (void)keep; }
  virtual base::Error CommitBatch() { return {}; }
};

// The rows of random.db and data/verifier.db. The verifier instance is looked up at each use,
// since destroying the verifier database replaces it.
class DbUserStore : public UserStore {
 public:
  DbUserStore(vault::db::randomDb& random,
              std::function<std::shared_ptr<vault::db::verifierDb>()> verifier);
  ~DbUserStore() override;

  base::Result<std::vector<accounts::UserCtx>> ListUsers() override;
  base::Result<accounts::UserCtx> GetByUserID(const std::string& user_id) override;
  base::Error InsertVerifier(const accounts::UserCtx& user) override;
  base::Error DeleteVerifier(const accounts::UserCtx& user) override;
  base::Result<vault::db::RandomDbUserCtx> GetRandomUser(const std::string& user_id) override;
  base::Error InsertRandom(const vault::db::RandomDbUserCtx& row) override;
  base::Error DeleteRandom(const std::string& user_id) override;

  base::Error BeginBatch() override;
  base::Error BeginUser() override;
  void EndUser(bool keep) override;
  base::Error CommitBatch() override;

 private:
  struct Batch;

  vault::db::randomDb& random_;
  const std::function<std::shared_ptr<vault::db::verifierDb>()> verifier_;
  std::unique_ptr<Batch> batch_;
};

// The activity recorders the engine uses. Records made while applying one answer are kept and
// stored together by Flush.
class ActivityRecorder {
 public:
  virtual ~ActivityRecorder() = default;
  virtual void AddUserSignedOut(std::string_view user) = 0;
  virtual void AddUserDisabled(std::string_view user) = 0;
  virtual void AddUserEnabled(std::string_view user) = 0;
  virtual void AddUserRenamed(std::string_view old_name, std::string_view new_name) = 0;
  virtual void AddUserPrivilegeChanged(std::string_view user, std::string_view old_privilege,
                                       std::string_view new_privilege) = 0;
  virtual void Flush() {}
};

// Records into an activity cache, one insert per Flush.
class BatchedActivityRecorder : public ActivityRecorder {
 public:
  explicit BatchedActivityRecorder(activity::ActivityCache& cache) : cache_(cache) {}
  void AddUserSignedOut(std::string_view user) override;
  void AddUserDisabled(std::string_view user) override;
  void AddUserEnabled(std::string_view user) override;
  void AddUserRenamed(std::string_view old_name, std::string_view new_name) override;
  void AddUserPrivilegeChanged(std::string_view user, std::string_view old_privilege,
                               std::string_view new_privilege) override;
  void Flush() override;

 private:
  void add(std::string_view event, std::vector<std::string> args);

  activity::ActivityCache& cache_;
  std::vector<vault::db::ActivityCtx> pending_;
};

struct SyncLinks {
  accounts::UserInterface& accounts;
  core::ISystemLock& syncCritical;
  UserStore& store;
  ActivityRecorder& activity;
  login::ILoginManager& login;
  // Queues one "user" request for the cloud.
  std::function<base::Error(const cloud::protocol::GetUsers&)> sendUsers;
  // True for a stored user without a local account who stays stored, to sign in here for the
  // first time (directory sign-in on Linux). Unset: such users are dropped.
  std::function<bool(const accounts::UserCtx&)> keepWithoutAccount;
};

class SyncEngine {
 public:
  explicit SyncEngine(SyncLinks links) : links_(std::move(links)) {}

  base::Error SyncUser(bool local);
  void syncUsers(const std::vector<accounts::UserCtx>& stored,
                 const std::vector<std::string>& notFound,
                 const std::vector<std::string>& forbidden,
                 const std::vector<cloud::protocol::UserInfo>& users, const std::string& idType);

  // The local account names the previous SyncUser saw.
  const std::vector<std::string>& lastLocalUsernames() const { return lastLocalUsernames_; }

 private:
  // The sign-ins to release once the answer is committed.
  struct Releases {
    std::vector<accounts::UserCtx> invalid;
    std::vector<accounts::UserCtx> valid;
  };

  base::Error syncUserLocked(bool local);
  bool keptWithoutAccount(const accounts::UserCtx& row) const;
  void handleInvalidUsers(const std::vector<std::string>& invalid, const std::string& idType,
                          const std::vector<accounts::UserCtx>& stored, Releases& releases);
  void handleInvalidUser(const std::string& name, const accounts::UserCtx& row);
  void handleValidUsers(const std::vector<const cloud::protocol::UserInfo*>& valid,
                        Releases& releases);
  void handleValidUser(const cloud::protocol::UserInfo& u);
  bool getPwDirty(bool found, const accounts::UserCtx& stored, const cloud::protocol::UserInfo& u);
  base::Error insertToRandomDb(bool dirty, const cloud::protocol::UserInfo& u);
  base::Error insertToVerifierDb(const cloud::protocol::UserInfo& u);
  base::Error renameIfLocalExists(const std::string& old_name, const std::string& new_name);
  base::Error modifyUserAndNotify(bool found, const cloud::protocol::UserInfo& u,
                                  const accounts::UserCtx& stored);
  bool isNeedLogout(bool found, const accounts::UserCtx& stored,
                    const cloud::protocol::UserInfo& u);

  SyncLinks links_;
  std::vector<std::string> lastLocalUsernames_;  // touched only while syncCritical is held
};

// True when `current` -> `wanted` lowers the privilege (the four pairs of the table).
bool isPrivilegeLowered(std::string_view current, std::string_view wanted);

// The process's engine over LocalAccounts, SyncCritical, RandomDb and VerifierDb, the activity
// cache, DefaultLoginManager and the conversation.
SyncEngine& DefaultSyncEngine();

}  // namespace orra::directory
