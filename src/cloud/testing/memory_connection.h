/*
 * Gives tests a ConnectionInterface held entirely in memory: Push queues frames for ReadMessage,
 * WriteMessage appends to a list the test reads back, and HoldWrites simulates a stalled peer. One
 * mutex guards all state, and one condition variable wakes every waiter on any change, so readers,
 * writers and the test's Wait helpers each re-check their predicate after a notify. Every wait is
 * bounded by kMemoryConnectionHang.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/message_connection.h"

namespace orra::cloud::testing {

// Bounds every wait of the connection, so a fault fails a test instead of hanging it.
inline constexpr std::chrono::seconds kMemoryConnectionHang{30};

// An in-memory message connection: the test pushes incoming frames and reads what was written.
class MemoryConnection : public ConnectionInterface {
 public:
  void Push(MessageType type, std::string data) {
    std::lock_guard lock(mu_);
    inbox_.push_back({type, std::move(data)});
    // Wakes a ReadMessage that is blocked on the empty inbox.
    cv_.notify_all();
  }
  void PushText(std::string data) { Push(MessageType::kText, std::move(data)); }

  // Writes block until ReleaseWrites (or Close): a stalled send loop.
  void HoldWrites() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void ReleaseWrites() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  base::Result<IncomingMessage> ReadMessage() override {
    std::unique_lock lock(mu_);
    // Counted so WaitReading can tell that a reader is blocked here; the notify wakes that helper.
    ++reading_;
    cv_.notify_all();
    const bool ready =
        cv_.wait_for(lock, kMemoryConnectionHang, [&] { return closed_ || !inbox_.empty(); });
    --reading_;
    if (!ready) return base::Fail(base::Error::New("test connection idle too long"));
    // Once closed, reads fail even while frames are still queued.
    if (closed_) return base::Fail(base::Error::New("the connection was closed on this side"));
    IncomingMessage message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
  }

  base::Error WriteMessage(MessageType type, std::string_view data) override {
    std::unique_lock lock(mu_);
    // Counted like reading_, so WaitWriting can observe a write stuck behind HoldWrites.
    ++writing_;
    cv_.notify_all();
    cv_.wait_for(lock, kMemoryConnectionHang, [&] { return closed_ || !hold_; });
    --writing_;
    if (closed_) return base::Error::New("the connection was closed on this side");
    written_.push_back({type, std::string(data)});
    // Wakes WaitWritten callers that count the recorded frames.
    cv_.notify_all();
    return {};
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<IncomingMessage> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool WaitWritten(size_t n) {
    return WaitUntil([&] { return written_.size() >= n; });
  }
  bool WaitReading() {
    return WaitUntil([&] { return reading_ > 0; });
  }
  bool WaitWriting() {
    return WaitUntil([&] { return writing_ > 0; });
  }

 private:
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kMemoryConnectionHang, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IncomingMessage> inbox_;
  std::vector<IncomingMessage> written_;
  bool closed_ = false;
  bool hold_ = false;
  int reading_ = 0;
  int writing_ = 0;
};

}  // namespace orra::cloud::testing
