#pragma once

#include <chrono>
#include <condition_variable>

#include "base/cancel.h"
#include "base/mutex.h"

namespace orra::base {

// A mutex whose lock attempt can be bounded. Built on a condition variable rather than
// std::timed_mutex: the timed lock of that one waits in pthread_mutex_clocklock, which
// ThreadSanitizer does not see, so every later unlock was reported as an unlock of an
// unlocked mutex and real races behind it would go unnoticed.
class TimedMutex {
 public:
  void lock() {
    MutexLock guard(mu_);
    released_.wait(guard.native(), [this]() REQUIRES(mu_) { return !locked_; });
    locked_ = true;
  }

  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    MutexLock guard(mu_);
    if (!released_.wait_until(guard.native(), deadline,
                              [this]() REQUIRES(mu_) { return !locked_; })) {
      return false;
    }
    locked_ = true;
    return true;
  }

  // A duration past the clock's range waits without a bound.
  bool try_lock_for(std::chrono::nanoseconds timeout) {
    if (const auto deadline = DeadlineAfter(timeout)) return try_lock_until(*deadline);
    lock();
    return true;
  }

  void unlock() {
    {
      MutexLock guard(mu_);
      locked_ = false;
    }
    released_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable released_;
  bool locked_ GUARDED_BY(mu_) = false;
};

}  // namespace orra::base
