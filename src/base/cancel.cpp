#include "base/cancel.h"

#include <functional>

namespace orra::base {

CancelScope::CancelScope(std::stop_token parent) {
  link_.emplace(std::move(parent), [this] { source_.request_stop(); });
}

bool SleepFor(std::chrono::nanoseconds d, std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
}

}  // namespace orra::base
