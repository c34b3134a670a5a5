#pragma once

// The sync engine behind AgentSyncService and the cloud's "user" answers, over the collaborators it
// is given: the account interface, the user-sync lock, the user rows of both databases, the
// activity recorders, the login manager and the sender of user queries.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "activity/activity.h"
#include "base/error.h"
#include "cloud/protocol/payloads.h"
#include "cloud_signin/login_manager.h"
#include "core/syslock.h"
#include "directory/pending_rows.h"
#include "directory/user_store.h"

namespace orra::directory {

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
  cloud_signin::ILoginManager& login;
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
  const std::vector<std::string>& lastLocalUsernames() const { return last_local_usernames_; }

 private:
  // One answer being applied: the stored rows it came with, the rows it will write and the
  // sign-ins to release once they are committed.
  struct Answer {
    const std::vector<accounts::UserCtx>& stored;
    PendingRows rows;
    std::vector<accounts::UserCtx> invalid;
    std::vector<accounts::UserCtx> valid;
  };

  base::Error syncUserLocked(bool local);
  bool keptWithoutAccount(const accounts::UserCtx& row) const;
  void handleInvalidUsers(const std::vector<std::string>& invalid, const std::string& idType,
                          Answer& answer);
  // Signs out and disables an invalid user's account; true when that is done (or there is no
  // account), so its rows may go.
  bool disableInvalidUser(const std::string& name, const accounts::UserCtx& row);
  void handleValidUsers(const std::vector<const cloud::protocol::UserInfo*>& valid, Answer& answer);
  void handleValidUser(const cloud::protocol::UserInfo& u, Answer& answer);
  bool getPwDirty(bool found, const accounts::UserCtx& stored, const cloud::protocol::UserInfo& u);
  // The random-key row the user gets (PwDirty set, or carried over from the stored row).
  base::Result<vault::db::RandomDbUserCtx> randomRow(bool dirty, const cloud::protocol::UserInfo& u,
                                                     PendingRows& rows);
  base::Error renameIfLocalExists(const std::string& old_name, const std::string& new_name,
                                  Answer& answer);
  base::Result<const accounts::UserCtx*> conflictHolder(const std::string& name, Answer& answer);
  // The rows of a user whose account was moved aside to `name`.
  void moveRows(const accounts::UserCtx& holder, const std::string& name, PendingRows& rows);
  void writeRows(const PendingRows& rows) { rows.WriteTo(links_.store); }
  base::Error modifyUserAndNotify(bool found, const cloud::protocol::UserInfo& u,
                                  const accounts::UserCtx& stored);
  // `current` is the account's privilege as read before, or the failure of that read.
  bool isNeedLogout(bool found, const accounts::UserCtx& stored, const cloud::protocol::UserInfo& u,
                    const base::Result<std::string>& current);

  SyncLinks links_;
  std::vector<std::string> last_local_usernames_;  // touched only while syncCritical is held
};

// True when `current` -> `wanted` lowers the privilege (the four pairs of the table).
bool isPrivilegeLowered(std::string_view current, std::string_view wanted);

}  // namespace orra::directory
