#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/mutex.h"

namespace orra::base {

// A cancellation scope: a stop_source that, when made from a parent token,
// is cancelled together with its parent. Never re-armed once cancelled.
class CancelScope {
 public:
  CancelScope() = default;
  explicit CancelScope(std::stop_token parent);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  // Declared after source_ so it detaches before source_ goes away.
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

// now + d; nothing when that lies beyond the clock's range, which callers take as "no deadline"
// (adding a duration such as nanoseconds::max() would overflow and end the wait at once).
std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::nanoseconds d);

// Sleeps for `d` unless `token` is cancelled first; returns false when cancelled. A `d` beyond
// the clock's range sleeps until cancelled.
bool SleepFor(std::chrono::nanoseconds d, std::stop_token token = {});

// Waits on `cv` (with `lock` held) until `ready()` is true, the deadline passes or the token is
// cancelled. Returns ready().
template <typename Pred>
bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point deadline, std::stop_token token, Pred ready) {
  return cv.wait_until(lock, token, deadline, ready);
}

// A wait group: a counter of running tasks that can be waited on, with or without a bound.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // True when the counter reached zero within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace orra::base
