#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timed_mutex.h"
#include "core/stop.h"
#include "platform/file_lock.h"

namespace orra::core {

// "file lock is locked": compared by identity.
const base::Error& ErrFileLockIsLocked();

// An in-process mutex with a bounded TryLock.
class Mutex {
 public:
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock(std::chrono::nanoseconds timeout);

 private:
  base::TimedMutex mu_;
};

class ISystemLock {
 public:
  virtual ~ISystemLock() = default;
  virtual base::Error Lock() = 0;
  virtual base::Error TryLock(std::chrono::nanoseconds timeout) = 0;
  virtual base::Error Unlock() = 0;
};

// An in-process mutex plus an exclusive lock on byte 0 of a file in the data folder.
class SystemLock : public ISystemLock {
 public:
  explicit SystemLock(std::string filename) : filename_(std::move(filename)) {}
  base::Error Lock() override;
  base::Error TryLock(std::chrono::nanoseconds timeout) override;
  base::Error Unlock() override;
  const std::string& filename() const { return filename_; }

 private:
  base::Error lockWithTimeout(std::chrono::nanoseconds timeout);  // negative: no limit

  const std::string filename_;
  std::unique_ptr<platform::FileLock> handle_;
  Mutex m_;
};

std::unique_ptr<ISystemLock> NewSystemLock(std::string_view name);

// Enters with 500 ms slices, giving up on a stop or after the time-out (negative: Lock).
base::Error EnterCritical(ISystemLock& lock, std::chrono::nanoseconds timeout);
// Releases only when `enter_error` is success.
base::Error LeaveCritical(ISystemLock& lock, const base::Error& enter_error);

// The name of the user-sync critical section's lock.
inline constexpr std::string_view kUserSyncLockName = "OrraIdentityAgentUserSync";

}  // namespace orra::core
