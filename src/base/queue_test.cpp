/*
 * Tests Queue in hand-over mode (capacity 0) and in buffered mode. A hand-over Send returns only
 * once its value is taken, and withdraws the value when it times out, is stopped or the queue is
 * closed. A buffered Send times out when the queue is full. Receive reports why it got nothing.
 * Close keeps values already queued. The last test drives many producers and consumers for each
 * capacity. kHang bounds waits only so that a bug hangs no test.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/cancel.h"

namespace orra::base {
namespace {

using namespace std::chrono_literals;

// Bound for waits that only guard against a hang.
constexpr auto kHang = std::chrono::seconds(30);

TEST(QueueTest, HandOverSendReturnsOnlyAfterReceiverTookValue) {
  Queue<int> ch(0);
  std::atomic<bool> returned = false;
  auto sent = std::async(std::launch::async, [&] {
    const QueueStatus s = ch.Send(7, kHang);
    returned = true;
    return s;
  });
  // The pause gives the sender time to block, so a false flag shows Send is still waiting for a
  // taker.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());  // nobody has taken it yet
  QueueStatus status;
  EXPECT_EQ(ch.Receive(kHang, {}, &status), 7);
  EXPECT_EQ(status, QueueStatus::kOk);
  EXPECT_EQ(sent.get(), QueueStatus::kOk);
}

TEST(QueueTest, HandOverSendThatTimesOutWithdrawsItsValue) {
  Queue<int> ch(0);
  // No receiver comes within 20 ms, so the value is withdrawn and TryReceive finds nothing.
  EXPECT_EQ(ch.Send(1, 20ms), QueueStatus::kTimeout);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  auto sent = std::async(std::launch::async, [&] { return ch.Send(2, kHang); });
  EXPECT_EQ(ch.Receive(kHang), 2);  // the withdrawn 1 never shows up
  EXPECT_EQ(sent.get(), QueueStatus::kOk);
}

TEST(QueueTest, HandOverSendStoppedOrClosedWithdrawsItsValue) {
  Queue<int> ch(0);
  CancelScope scope;
  auto stopped = std::async(std::launch::async, [&] { return ch.Send(1, kHang, scope.Token()); });
  // The pause lets Send queue its value before the cancel; the stop must then pull the value back
  // out.
  std::this_thread::sleep_for(20ms);
  scope.Cancel();
  EXPECT_EQ(stopped.get(), QueueStatus::kStopped);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  auto closed = std::async(std::launch::async, [&] { return ch.Send(2, kHang); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  EXPECT_EQ(closed.get(), QueueStatus::kClosed);
  QueueStatus status;
  // After Close with nothing queued, even a zero wait reports kClosed, not kTimeout.
  EXPECT_EQ(ch.Receive(0ms, {}, &status), std::nullopt);
  EXPECT_EQ(status, QueueStatus::kClosed);
}

TEST(QueueTest, CapacityOneHoldsOneValueWithoutReceiver) {
  Queue<std::string> ch(1);
  EXPECT_EQ(ch.Send("a", 0ms), QueueStatus::kOk);
  // Capacity 1 is already filled by "a", so the second Send waits for room and times out.
  EXPECT_EQ(ch.Send("b", 20ms), QueueStatus::kTimeout);
  EXPECT_EQ(ch.TryReceive(), "a");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.Send("c", 0ms), QueueStatus::kOk);
  EXPECT_EQ(ch.TryReceive(), "c");
}

TEST(QueueTest, ReceiveEndsOnTimeoutStopOrClose) {
  Queue<int> ch(1);
  QueueStatus status;
  EXPECT_EQ(ch.Receive(20ms, {}, &status), std::nullopt);
  EXPECT_EQ(status, QueueStatus::kTimeout);

  CancelScope scope;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    scope.Cancel();
  });
  // A wait with no time-out can only end through the token here.
  EXPECT_EQ(ch.Receive(Queue<int>::kForever, scope.Token(), &status), std::nullopt);
  EXPECT_EQ(status, QueueStatus::kStopped);

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  // A wait with no time-out and no token can only end through Close.
  EXPECT_EQ(ch.Receive(Queue<int>::kForever, {}, &status), std::nullopt);
  EXPECT_EQ(status, QueueStatus::kClosed);
}

TEST(QueueTest, CloseKeepsQueuedValuesAndRefusesNewOnes) {
  Queue<int> ch(1);
  ASSERT_EQ(ch.Send(5, 0ms), QueueStatus::kOk);
  ch.Close();
  EXPECT_EQ(ch.Send(6, 0ms), QueueStatus::kClosed);
  // The value queued before Close can still be received after it.
  EXPECT_EQ(ch.TryReceive(), 5);
  QueueStatus status;
  EXPECT_EQ(ch.Receive(kHang, {}, &status), std::nullopt);
  EXPECT_EQ(status, QueueStatus::kClosed);
}

// Every value sent by many producers reaches exactly one of many consumers.
TEST(QueueTest, ManyProducersAndConsumersDeliverEachValueOnce) {
  // Hand-over, a single slot and a small buffer each run the same load.
  for (const size_t capacity : {0u, 1u, 4u}) {
    Queue<int> ch(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kEach = 500;
    std::mutex mu;
    std::multiset<int> got;
    std::atomic<int> failed_sends = 0;
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
          // Each consumer loops until Receive returns nothing, which happens once the queue is
          // closed and drained.
          while (auto v = ch.Receive(kHang)) {
            std::lock_guard lock(mu);
            got.insert(*v);
          }
        });
      }
      {
        // Leaving this scope joins every producer, so all sends have finished before Close runs.
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
              if (ch.Send(p * kEach + i, kHang) != QueueStatus::kOk) ++failed_sends;
            }
          });
        }
      }
      // After Close, leaving the outer scope joins the consumers once they have drained the queue.
      ch.Close();
    }
    EXPECT_EQ(failed_sends.load(), 0) << "capacity " << capacity;
    ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kEach)) << "capacity " << capacity;
    // A set of the same size as the multiset means no value arrived twice. Together with the
    // count, every value arrived exactly once.
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
  }
}

}  // namespace
}  // namespace orra::base
