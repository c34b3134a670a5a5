/*
 * Builds the process-wide directory sign-in objects as function-local statics, each made on its
 * first call. The snapshot writer and first sign-in share the one DirectoryUsers from
 * ProcessDirectoryUsers. First sign-in refreshes the same snapshot writer that the service loop
 * drives, and that writer's mutex keeps the two refreshes from running at once.
 */
#include "agent/directory_wiring.h"

#include <chrono>

#include "accounts/local_accounts.h"
#include "activity/activity.h"
#include "activity/events.h"
#include "base/text.h"
#include "core/config.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/syslock.h"
#include "directory/sync_engine.h"
#include "logon/handshake.h"
#include "platform/new_account.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"

namespace orra::agent {
namespace {

// The configured account backend chooses the folder of account files to read. An empty folder
// means a simulated machine, whose accounts give names only.
base::Result<accounts::LocalIds> localIds() {
  auto setting = core::GetConfig(accounts::kConfigAccountBackend);
  const std::string etc =
      accounts::AccountFilesFolder(setting ? base::TrimSpace(*setting) : std::string_view());
  if (!etc.empty()) return accounts::ReadLocalIds(etc);
  // A simulated machine has names only.
  accounts::LocalIds ids;
  ORRA_ASSIGN_OR_RETURN(std::vector<std::string> names, accounts::LocalAccounts().List());
  ids.user_names.insert(names.begin(), names.end());
  return ids;
}

directory::DbUserStore& userStore() {
  // The verifier database is passed as a callable, not a value.
  static directory::DbUserStore store(vault::db::SharedRandomDb(),
                                      [] { return vault::db::SharedVerifierDb(); });
  return store;
}

}  // namespace

accounts::DirectoryUsers& ProcessDirectoryUsers() {
  static accounts::DirectoryUsers users({
      .settings = accounts::ReadDirectorySignin,
      .local_ids = localIds,
      .allocations_path = core::GetDataFolder("uid_allocations").value_or("uid_allocations"),
  });
  return users;
}

DirectorySnapshotWriter& ProcessSnapshotWriter() {
  static DirectorySnapshotWriter writer({
      .users = ProcessDirectoryUsers(),
      .store_ready = [] { return core::agentFlags().Get(core::FlagVerifierDbReady); },
      .stored_users = [] { return userStore().ListUsers(); },
      .path = DirectorySnapshotPath(),
  });
  return writer;
}

FirstSignin& ProcessFirstSignin() {
  static FirstSignin first({
      .users = ProcessDirectoryUsers(),
      .stored_user = logon::getUserInfo,
      .accounts = accounts::LocalAccounts(),
      .add_account = [](const platform::NewAccount& account) -> base::Error {
        // Any status other than kStatusOk becomes an error carrying that code; status 3, for
        // example, reads "(status 3)".
        const int status = platform::AddAccountWithIds(accounts::LocalAccountApi(), account);
        if (status == platform::kStatusOk) return {};
        return base::Error::WithCode(
            status, "the account could not be made (status " + std::to_string(status) + ")");
      },
      .sync_critical = core::SyncCritical(),
      .record_created =
          [](std::string_view name, std::string_view privilege) {
            // Records an info-level "user created" event by the system actor, with the user name,
            // the device name and the privilege label.
            activity::AddToCache(0, activity::kLevelInfo, std::chrono::system_clock::now(),
                                 std::string(activity::kActorSystem),
                                 std::string(activity::kEventUserCreated),
                                 {std::string(name), activity::Activity().deviceName(),
                                  activity::privilegeLabel(privilege)});
          },
      .refresh_snapshot = [] { return ProcessSnapshotWriter().Refresh(); },
  });
  return first;
}

}  // namespace orra::agent
