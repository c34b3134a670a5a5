/*
 * Implements parent-linked cancellation scopes and deadlines that can't overflow. A cancellable
 * sleep and the wait group counter are built on those deadlines.
 */
#include "base/cancel.h"

#include <functional>

namespace orra::base {

CancelScope::CancelScope(std::stop_token parent) {
  // A stop_callback runs at once if the parent is already stopped, so a child of a cancelled
  // parent starts out cancelled.
  link_.emplace(std::move(parent), [this] { source_.request_stop(); });
}

std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::nanoseconds d) {
  const auto now = std::chrono::steady_clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;  // already due; never underflows
  // Checking d > max - now avoids the overflow of now + d; for example, nanoseconds::max() gives
  // no deadline.
  if (d > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + d;
}

bool SleepFor(std::chrono::nanoseconds d, std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto never = [] { return false; };
  if (auto deadline = DeadlineAfter(d)) {
    // The predicate is never true, so only the deadline or a stop ends the wait, and spurious
    // wake-ups go back to sleep.
    cv.wait_until(lock, token, *deadline, never);
  } else {
    cv.wait(lock, token, never);
  }
  // The result comes from the token, so a stop that arrives just as the deadline passes still
  // counts as cancelled.
  return !token.stop_requested();
}

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  // Waiters are woken whenever the count reaches zero or below, so extra Done calls also release
  // them.
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [this]() REQUIRES(mu_) { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  MutexLock lock(mu_);
  const auto done = [this]() REQUIRES(mu_) { return count_ <= 0; };
  // Without a deadline, the wait has no bound and can only end with the count at zero, hence the
  // true below.
  if (auto deadline = DeadlineAfter(timeout)) return cv_.wait_until(lock.native(), *deadline, done);
  cv_.wait(lock.native(), done);
  return true;
}

}  // namespace orra::base
