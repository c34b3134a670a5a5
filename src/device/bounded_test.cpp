/*
 * Checks that RunWithin passes on a value or an error that arrives in time unchanged. It also
 * checks that a query outliving its limit yields the deadline error while its thread runs on
 * unobserved.
 */
#include "device/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>

#include "base/testing/error_matchers.h"

namespace orra::device {
namespace {

using namespace std::chrono_literals;
using ::orra::base::testing::IsError;

TEST(RunWithin, AnAnswerInTimeIsPassedOn) {
  auto answer = RunWithin<std::string>(10s, [] { return base::Result<std::string>("sda"); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "sda");
  const base::Error cause = base::Error::New("read failed");
  EXPECT_THAT(RunWithin<int>(10s, [&] { return base::Result<int>(base::Fail(cause)); }),
              IsError(cause));
}

TEST(RunWithin, AHungSourceGivesTheDeadlineErrorAndItsLateAnswerIsDropped) {
  // The latches are shared pointers captured by value, so they stay alive for the detached thread
  // even after the test's own copies go.
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::latch>(1);
  auto answer = RunWithin<int>(20ms, [release, finished] {
    release->wait();
    finished->count_down();
    return base::Result<int>(7);
  });
  // The 20ms limit passes while the query is still blocked on release.
  EXPECT_THAT(answer, IsError(ErrSourceDeadline()));
  release->count_down();
  finished->wait();  // the abandoned query ends on its own without anyone reading its answer
}

}  // namespace
}  // namespace orra::device
