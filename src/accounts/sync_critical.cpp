/*
 * Enters the user-sync critical section in the constructor and keeps the entry error. The
 * destructor hands that error to the release, so held() and the release both depend on it.
 */
#include "accounts/sync_critical.h"

#include "core/stop.h"

namespace orra::accounts {

SyncCriticalSection::SyncCriticalSection(log::Logger& logger, core::ISystemLock& lock,
                                         std::chrono::nanoseconds timeout)
    : logger_(logger), lock_(lock), enter_error_(core::EnterCritical(lock, timeout)) {
  if (enter_error_.Is(core::ErrServiceAborted())) {
    ORRA_ERROR(logger_, "lock user.SyncCritical, service aborted");
  } else if (enter_error_.failed()) {
    ORRA_ERROR(logger_, "lock user.SyncCritical, {}", enter_error_);
  }
}

SyncCriticalSection::~SyncCriticalSection() {
  // Only a failed release is logged; a successful one is silent.
  if (base::Error err = core::LeaveCritical(lock_, enter_error_); err.failed()) {
    ORRA_ERROR(logger_, "unlock user.SyncCritical, {}", err);
  }
}

}  // namespace orra::accounts
