/*
 * Checks that cancellation flows from parent to child only and reaches a child made after the
 * parent was cancelled. Also checks that a child may be destroyed first, that SleepFor ends on
 * cancel or runs unbounded past the clock's range, and that WaitGroup and WaitUntil return on each
 * of their exit conditions.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orra::base {
namespace {

using namespace std::chrono_literals;

TEST(CancelScopeTest, ChildFollowsParentButNotTheOtherWay) {
  CancelScope root;
  CancelScope child(root.Token());
  CancelScope grandchild(child.Token());
  CancelScope sibling(root.Token());

  // Cancelling a sibling must not reach its parent or the other child.
  sibling.Cancel();
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(child.Cancelled());

  root.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_TRUE(grandchild.Token().stop_requested());
}

TEST(CancelScopeTest, ChildOfCancelledParentStartsCancelled) {
  CancelScope root;
  root.Cancel();
  CancelScope child(root.Token());
  EXPECT_TRUE(child.Cancelled());
}

TEST(CancelScopeTest, ChildMayEndBeforeParent) {
  CancelScope root;
  { CancelScope child(root.Token()); }
  root.Cancel();  // the link of the gone child must not fire
  EXPECT_TRUE(root.Cancelled());
}

TEST(SleepForTest, EndsEarlyWhenCancelled) {
  EXPECT_TRUE(SleepFor(1ms));
  CancelScope scope;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    scope.Cancel();
  });
  EXPECT_FALSE(SleepFor(1h, scope.Token()));
  EXPECT_FALSE(SleepFor(1h, scope.Token()));  // already cancelled
}

TEST(SleepForTest, TheLongestSleepLastsUntilCancelled) {
  CancelScope scope;
  std::atomic<bool> returned = false;
  std::jthread sleeper([&] {
    EXPECT_FALSE(SleepFor(std::chrono::nanoseconds::max(), scope.Token()));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "a deadline past the clock's range must not end the sleep at once";
  scope.Cancel();
}

TEST(WaitGroupTest, TheLongestBoundWaitsForTheCount) {
  WaitGroup group;
  group.Add(1);
  std::jthread worker([&] {
    std::this_thread::sleep_for(50ms);
    group.Done();
  });
  // Adding nanoseconds::max() to now would overflow, so DeadlineAfter gives no deadline and the
  // wait ends only when the worker calls Done after about 50 ms.
  EXPECT_TRUE(group.WaitFor(std::chrono::nanoseconds::max()));
}

TEST(WaitUntilTest, ReturnsOnReadyDeadlineOrStop) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  CancelScope scope;
  std::unique_lock lock(mu);
  // Nothing notifies and ready stays false, so this returns false once the 10 ms deadline passes.
  EXPECT_FALSE(WaitUntil(cv, lock, std::chrono::steady_clock::now() + 10ms, scope.Token(),
                         [&] { return ready; }));
  std::jthread setter([&] {
    // The setter blocks until WaitUntil releases the mutex while it waits.
    std::lock_guard l(mu);
    ready = true;
    cv.notify_all();
  });
  EXPECT_TRUE(WaitUntil(cv, lock, std::chrono::steady_clock::now() + 1h, scope.Token(),
                        [&] { return ready; }));
  ready = false;
  // The lock is held again after the last wait, so resetting ready is race-free; the stop then
  // ends the next wait with false.
  scope.Cancel();
  EXPECT_FALSE(WaitUntil(cv, lock, std::chrono::steady_clock::now() + 1h, scope.Token(),
                         [&] { return ready; }));
}

TEST(WaitGroupTest, WaitForIsBoundedAndSeesEveryDone) {
  WaitGroup wg;
  // WaitFor(0) sets the deadline to now, and the predicate already holds with the counter at zero.
  EXPECT_TRUE(wg.WaitFor(0ms));  // nothing to wait for

  wg.Add(3);
  EXPECT_FALSE(wg.WaitFor(20ms));
  std::atomic<int> finished = 0;
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      ++finished;
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.WaitFor(1h));
  EXPECT_EQ(finished.load(), 3);
  wg.Wait();  // stays released
}

TEST(WaitGroupTest, OneStragglerKeepsWaitForFalse) {
  WaitGroup wg;
  wg.Add(2);
  wg.Done();
  // After two Adds and one Done the count is 1, so the bounded wait times out.
  EXPECT_FALSE(wg.WaitFor(20ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace orra::base
