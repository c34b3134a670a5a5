/*
 * Implements a two-level lock: an in-process timed mutex serialises threads, then a file lock
 * excludes other processes. EnterCritical polls TryLock in 500 ms slices so that a stop is noticed
 * between slices. LeaveCritical takes the enter result so it can be paired with EnterCritical.
 */
#include "core/syslock.h"

#include <unistd.h>

#include <thread>

#include "core/core_log.h"
#include "core/files.h"
#include "platform/file_system.h"

namespace orra::core {

const base::Error& ErrFileLockIsLocked() {
  static const base::Error err = base::Error::New("file lock is locked");
  return err;
}

bool Mutex::TryLock(std::chrono::nanoseconds timeout) { return mu_.try_lock_for(timeout); }

// On success the handle is kept in handle_ until Unlock; a failure leaves handle_ untouched.
base::Error SystemLock::lockWithTimeout(std::chrono::nanoseconds timeout) {
  auto lock = platform::LockFile(filename_, timeout, ErrFileLockIsLocked());
  if (!lock) return lock.error();
  handle_ = std::move(*lock);
  return {};
}

base::Error SystemLock::Lock() {
  m_.Lock();
  // If the file lock fails, the in-process mutex is released, so a failed Lock leaves nothing
  // held.
  if (base::Error err = lockWithTimeout(std::chrono::nanoseconds(-1)); err.failed()) {
    m_.Unlock();
    return err;
  }
  return {};
}

base::Error SystemLock::TryLock(std::chrono::nanoseconds timeout) {
  // One budget covers both levels: a 500 ms timeout with 200 ms spent on the mutex leaves 300 ms
  // for the file lock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!m_.TryLock(timeout)) return ErrFileLockIsLocked();
  const auto remaining = deadline - std::chrono::steady_clock::now();
  if (remaining < std::chrono::nanoseconds::zero()) {
    m_.Unlock();
    return ErrFileLockIsLocked();
  }
  if (base::Error err = lockWithTimeout(remaining); err.failed()) {
    m_.Unlock();
    return err;
  }
  return {};
}

base::Error SystemLock::Unlock() {
  base::Error result;
  if (handle_) {
    // Removed while still held: a waiter in another process that gets the old file after the
    // close sees it is gone and starts again on the next one, so two holders never overlap.
    if (base::Error err = platform::RemoveFile(filename_); err.failed() && err.Code() != ENOENT) {
      ORRA_ERROR(UtilsLog(), "Remove file lock: {}", err);
    }
    result = handle_->Close();
    handle_.reset();
  }
  m_.Unlock();
  return result;
}

std::unique_ptr<ISystemLock> NewSystemLock(std::string_view name) {
  std::string path(name);
  // Without a data folder, or when it is not on disk, the bare name is used as the path.
  auto folder = GetDataFolder();
  if (!folder) {
    ORRA_ERROR(UtilsLog(), "getLockPath: {}", folder.error());
  } else if (IsDirExist(*folder)) {
    path = *GetDataFolder(name);
  }
  return std::make_unique<SystemLock>(std::move(path));
}

base::Error EnterCritical(ISystemLock& lock, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) return lock.Lock();
  constexpr auto kSlice = std::chrono::milliseconds(500);
  // Integer division: 5 s gives 5000/500+1 = 11 attempts and 0 s gives one; each attempt can wait
  // up to one slice.
  const int64_t attempts = timeout / kSlice + 1;
  for (int64_t i = 0; i < attempts; ++i) {
    if (IsServiceAborted()) return ErrServiceAborted();
    base::Error err = lock.TryLock(kSlice);
    if (err.ok()) return {};
    // Only the busy sentinel is retried; any other error, such as a missing folder, is returned at
    // once.
    if (!err.Is(ErrFileLockIsLocked())) return err;
  }
  return ErrFileLockIsLocked();
}

base::Error LeaveCritical(ISystemLock& lock, const base::Error& enter_error) {
  if (enter_error.failed()) return {};
  return lock.Unlock();
}

}  // namespace orra::core
