#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/cancel.h"

namespace orra::base {

enum class QueueStatus { kOk, kTimeout, kStopped, kClosed };

// A queue between threads, for one or more producers and consumers.
// Capacity 0 is a hand-over: Send returns once a receiver has taken the value.
// Capacity n > 0 buffers up to n values. Every wait is bounded by a time-out
// (negative = none) and watches a stop token.
template <typename T>
class Queue {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kForever{-1};

  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  QueueStatus Send(T value, Duration timeout = kForever, std::stop_token token = {}) {
    MutexLock lock(mu_);
    const auto deadline = DeadlineOf(timeout);
    // Wait for room: a free buffer slot, or (capacity 0) no value still waiting for a taker.
    if (!WaitFor(lock, deadline, token,
                 [&]() REQUIRES(mu_) { return closed_ || queue_.size() < Room(); })) {
      return token.stop_requested() ? QueueStatus::kStopped : QueueStatus::kTimeout;
    }
    if (closed_) return QueueStatus::kClosed;
    const uint64_t ticket = ++sent_;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    if (capacity_ > 0) return QueueStatus::kOk;
    // Hand-over: wait until a receiver took this value; withdraw it otherwise.
    WaitFor(lock, deadline, token, [&]() REQUIRES(mu_) { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return QueueStatus::kOk;
    queue_.pop_back();  // still ours: only one value can wait in a hand-over channel
    --sent_;
    cv_.notify_all();
    if (closed_) return QueueStatus::kClosed;
    return token.stop_requested() ? QueueStatus::kStopped : QueueStatus::kTimeout;
  }

  // Receives one value; status says why there is none.
  std::optional<T> Receive(Duration timeout = kForever, std::stop_token token = {},
                           QueueStatus* status = nullptr) {
    MutexLock lock(mu_);
    const bool ready = WaitFor(lock, DeadlineOf(timeout), token,
                               [&]() REQUIRES(mu_) { return !queue_.empty() || closed_; });
    if (ready && !queue_.empty()) {
      T value = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      cv_.notify_all();
      if (status) *status = QueueStatus::kOk;
      return value;
    }
    if (status) {
      *status = closed_                  ? QueueStatus::kClosed
                : token.stop_requested() ? QueueStatus::kStopped
                                         : QueueStatus::kTimeout;
    }
    return std::nullopt;
  }

  // Takes a value only if one is ready now.
  std::optional<T> TryReceive() { return Receive(Duration::zero()); }

  // Wakes every waiter; later sends fail with kClosed, values already queued can still be received.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;

  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }

  static std::optional<Clock::time_point> DeadlineOf(Duration timeout) {
    if (timeout < Duration::zero()) return std::nullopt;
    return DeadlineAfter(timeout);
  }

  template <typename Pred>
  bool WaitFor(MutexLock& lock, std::optional<Clock::time_point> deadline, std::stop_token& token,
               Pred pred) REQUIRES(mu_) {
    if (deadline) return cv_.wait_until(lock.native(), token, *deadline, pred);
    return cv_.wait(lock.native(), token, pred);
  }

  const size_t capacity_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace orra::base
