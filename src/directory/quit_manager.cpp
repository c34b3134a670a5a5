/*
 * Records the enabled state of the tracked accounts to a file once, and on quit makes sure an
 * enabled administrator remains. DoQuit runs under the sync-critical lock. It cleans up every
 * account's settings, then uses getAdmins to collect each administrator's enabled state. It stops
 * at the first enabled administrator other than the service account. Otherwise enableAdmins
 * re-enables every disabled administrator, and recoverTracked sets each tracked account back to
 * its recorded state. A failure on one account is logged and that account is skipped.
 */
#include "directory/quit_manager.h"

#include "accounts/local_accounts.h"
#include "accounts/sync_critical.h"
#include "base/json.h"
#include "base/text.h"
#include "core/files.h"
#include "log/logger.h"
#include "platform/file_system.h"

namespace orra::directory {
namespace {

log::Logger& Log() {
  static log::Logger& l = log::New("lib_quit_manager");
  return l;
}

}  // namespace

base::Error QuitManagerService::Track() {
  // An empty path is what QuitManagerFilePath returns when the data folder cannot be found.
  if (tracking_file_.empty()) return base::Error::New("no data folder for quit_manager");
  // The first recording stays for the life of the installation.
  if (platform::GetFileStatus(tracking_file_).has_value()) return {};
  // An account that cannot be read or does not exist is left out, so the file may hold an empty
  // map. It still counts as recorded on later calls, since any existing file stops Track.
  QuitManager record;
  for (std::string_view name : kTrackedAccounts) {
    auto exists = accounts_.IsExists(name);
    if (!exists) {
      ORRA_ERROR(Log(), "user.IsExists failed {}", exists.error());
      continue;
    }
    if (!*exists) {
      ORRA_INFO(Log(), "quit_manager track for {} not exists", name);
      continue;
    }
    auto enabled = accounts_.GetEnabled(name);
    if (!enabled) {
      ORRA_ERROR(Log(), "user.GetEnabled failed {}", enabled.error());
      continue;
    }
    record.UserMap[std::string(name)] = UserContext{*enabled};
  }
  // Replaced whole, so a crash cannot leave a torn file that would then be kept for good.
  return platform::ReplaceFile(tracking_file_, base::json::Encode(record), 0600);
}

void QuitManagerService::DoQuit() {
  accounts::SyncCriticalSection critical(Log(), lock_);
  // Without the lock nothing is listed or changed.
  if (!critical.held()) return;
  auto names = accounts_.List();
  // A failed listing returns before any change. Cleanup errors below are ignored, so cleanup never
  // stops the quit.
  if (!names) return;
  for (const std::string& name : *names) accounts_.CleanupUserSetting(name).IgnoreError();
  auto admins = getAdmins();
  if (!admins) {
    ORRA_ERROR(Log(), "DoQuit: getAdmins failed, {}", admins.error());
    return;
  }
  for (const auto& [name, enabled] : *admins) {
    // The service account is matched with SameUsername rather than ==; enabled, it does not count
    // as a usable administrator.
    if (enabled && !accounts::SameUsername(name, accounts::kServiceAccount)) {
      ORRA_INFO(Log(), "DoQuit: There's an enabled admin ({}), skip", name);
      return;
    }
  }
  ORRA_INFO(Log(), "DoQuit: There's no enabled admin, do quit");
  // Re-enabling runs before recovery, so a tracked administrator ends at its recorded state even
  // when it was re-enabled a moment earlier.
  enableAdmins(*admins);
  recoverTracked();
}

// An account whose group or enabled check fails is left out of the map, so it neither stops the
// quit nor gets re-enabled.
base::Result<std::map<std::string, bool>> QuitManagerService::getAdmins() {
  ORRA_ASSIGN_OR_RETURN(auto names, accounts_.List());
  std::map<std::string, bool> admins;
  for (const std::string& name : names) {
    auto admin = accounts_.IsUserInAdminGroup(name);
    if (!admin) {
      ORRA_ERROR(Log(), "enableAdmins: IsUserInAdminGroup for {} failed, {}", name, admin.error());
      continue;
    }
    if (!*admin) continue;
    auto enabled = accounts_.GetEnabled(name);
    if (!enabled) {
      ORRA_ERROR(Log(), "enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  return admins;
}

void QuitManagerService::enableAdmins(const std::map<std::string, bool>& admins) {
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    ORRA_INFO(Log(), "enableAdmins: re-enable {}", name);
    if (base::Error err = accounts_.SetEnabled(name, true); err.failed()) {
      ORRA_ERROR(Log(), "enableAdmins: SetEnabled for {} failed, {}", name, err);
    }
  }
}

void QuitManagerService::recoverTracked() {
  QuitManager record;
  // Without a readable tracking file the tracked accounts stay as enableAdmins left them.
  if (base::Error err = core::ReadFileToStruct(tracking_file_, record); err.failed()) {
    ORRA_ERROR(Log(), "recoverTracked: ReadFileToStruct failed, {}", err);
    return;
  }
  for (const auto& [name, state] : record.UserMap) {
    // The same text appears in both log lines; for a disabled record the tests expect "{false}".
    const std::string shown = base::DefaultForm(state);
    ORRA_INFO(Log(), "DoQuitRecover for {}, {}", name, shown);
    if (base::Error err = accounts_.SetEnabled(name, state.Enabled); err.failed()) {
      ORRA_ERROR(Log(), "DoQuitRecover for {}, {} failed {}", name, shown, err);
    }
  }
}

std::string QuitManagerFilePath() {
  auto path = core::GetDataFolder(kQuitManagerFile);
  if (!path) ORRA_ERROR(Log(), "quit_manager path: {}", path.error());
  // Falls back to an empty path, which Track rejects with an error.
  return path.value_or("");
}

}  // namespace orra::directory
