#pragma once

// Holding the user-sync critical section for one bulk change of local accounts or user
// databases. Every holder (the user sync, the application of a cloud user answer, the quit
// procedure) takes it through this guard, so the texts of a failed entry or release are the
// same everywhere and logged through the holder's own logger.

#include <chrono>

#include "base/error.h"
#include "core/syslock.h"
#include "log/logger.h"

namespace orra::accounts {

inline constexpr std::chrono::seconds kSyncCriticalTimeout{5};

class SyncCriticalSection {
 public:
  // Enters `lock` within the time limit. A failure is logged at error level as
  // "lock user.SyncCritical, service aborted" when the service is stopping, else as
  // "lock user.SyncCritical, <error>"; held() then says false and the holder does nothing.
  SyncCriticalSection(log::Logger& logger, core::ISystemLock& lock,
                      std::chrono::nanoseconds timeout = kSyncCriticalTimeout);
  // Releases when held; a failed release is logged as "unlock user.SyncCritical, <error>".
  ~SyncCriticalSection();
  SyncCriticalSection(const SyncCriticalSection&) = delete;
  SyncCriticalSection& operator=(const SyncCriticalSection&) = delete;

  bool held() const { return enter_error_.ok(); }

 private:
  log::Logger& logger_;
  core::ISystemLock& lock_;
  base::Error enter_error_;
};

}  // namespace orra::accounts
