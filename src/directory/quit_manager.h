#pragma once

// The quit manager: when the device leaves management, makes sure the machine keeps a usable
// administrator. Track records the built-in administrator's state once, at the first approval;
// DoQuit re-enables every disabled administrator when no enabled one (other than the agent's
// service account) remains, then restores the tracked accounts to their recorded state.

#include <map>
#include <string>

#include "accounts/user.h"
#include "base/error.h"
#include "base/record.h"
#include "core/syslock.h"

namespace orra::directory {

// The tracking file's content: {"user_map":{"Administrator":{"enabled":false}}}.
struct UserContext {
  bool Enabled = false;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("enabled", &UserContext::Enabled));
  }
};

struct QuitManager {
  std::map<std::string, UserContext> UserMap;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("user_map", &QuitManager::UserMap));
  }
};

// The accounts whose state Track records.
inline constexpr std::string_view kTrackedAccounts[] = {"Administrator"};

// The tracking file's name in the data folder.
inline constexpr std::string_view kQuitManagerFile = "quit_manager";

// The tracking file in the data folder; empty (and the failure logged) when there is no data
// folder.
std::string QuitManagerFilePath();

class QuitManagerService {
 public:
  // `tracking_file` is the file's full path; `sync_critical` is held for the whole of DoQuit.
  QuitManagerService(accounts::UserInterface& accounts, std::string tracking_file,
                     core::ISystemLock& sync_critical)
      : accounts_(accounts), tracking_file_(std::move(tracking_file)), lock_(sync_critical) {}

  // Records the tracked accounts once; a file that exists already is kept as it is.
  base::Error Track();
  // Never fails to its caller: every failure is logged.
  void DoQuit();

  // Administrator name -> enabled state.
  base::Result<std::map<std::string, bool>> getAdmins();
  void enableAdmins(const std::map<std::string, bool>& admins);
  void recoverTracked();

 private:
  accounts::UserInterface& accounts_;
  const std::string tracking_file_;
  core::ISystemLock& lock_;
};

}  // namespace orra::directory
