/*
 * Exercises TimedMutex across threads: a bounded attempt fails while the lock is held and waits at
 * least its timeout, and an unbounded attempt blocks until the holder unlocks.
 */
#include "base/timed_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace orra::base {
namespace {

using namespace std::chrono_literals;

TEST(TimedMutexTest, BoundedAttemptsFailWhileHeldAndSucceedOnceReleased) {
  TimedMutex mu;
  mu.lock();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.try_lock_for(50ms); }).get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(mu.try_lock_for(-1s)) << "a due deadline still refuses a held lock";

  // A waiter with no bound gets in once the holder lets go.
  auto waiter = std::async(std::launch::async, [&] {
    const bool got = mu.try_lock_for(std::chrono::nanoseconds::max());
    mu.unlock();
    return got;
  });
  // Timing out here shows the waiter is still blocked behind the held lock.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  mu.unlock();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(mu.try_lock_for(0s)) << "free again";
  mu.unlock();
}

}  // namespace
}  // namespace orra::base
