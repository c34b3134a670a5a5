/*
 * Tests FlagWatcher: setting and unsetting, a Wait that is met at once, a Wait that sees a change
 * made by another thread, and Waits that end by time-out or cancellation.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/cancel.h"

namespace orra::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FlagWatcher, SetUnsetGet) {
  FlagWatcher flags;
  EXPECT_FALSE(flags.Get(FlagMasterKeyReady)) << "never set reads false";
  flags.Set({FlagMasterKeyReady, FlagWebsocketConnected});
  EXPECT_TRUE(flags.Get(FlagMasterKeyReady));
  EXPECT_TRUE(flags.Get(FlagWebsocketConnected));
  flags.Unset({FlagMasterKeyReady});
  EXPECT_FALSE(flags.Get(FlagMasterKeyReady));
}

TEST(FlagWatcher, WaitReturnsAtOnceWhenAlreadyThere) {
  FlagWatcher flags;
  flags.Set({FlagDeviceStatusReady});
  const auto start = Clock::now();
  // Both the set flag wanted true and a never-set flag wanted false are met on the first look.
  EXPECT_TRUE(flags.Wait(FlagDeviceStatusReady, true, {}, 30s));
  EXPECT_TRUE(flags.Wait(FlagVerifierDbReady, false, {}, 30s));
  EXPECT_LT(Clock::now() - start, 5s) << "well before the 30 s limit";
}

TEST(FlagWatcher, WaitSeesALaterChange) {
  FlagWatcher flags;
  std::jthread setter([&] {
    std::this_thread::sleep_for(250ms);
    flags.Set({FlagMasterKeyReady});
  });
  // A time-out of -1 ms waits without limit, so only the setter's change after 250 ms can end it.
  EXPECT_TRUE(flags.Wait(FlagMasterKeyReady, true, {}, -1ms));
}

TEST(FlagWatcher, WaitGivesUpAfterTimeoutOrScope) {
  FlagWatcher flags;
  auto start = Clock::now();
  EXPECT_FALSE(flags.Wait(FlagMasterKeyReady, true, {}, 300ms));
  const auto waited = Clock::now() - start;
  // 300 ms is three full polling rounds, so the wait cannot end sooner.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);

  EXPECT_FALSE(flags.Wait(FlagMasterKeyReady, true, {}, 50ms)) << "below one poll looks once";

  base::CancelScope scope;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    scope.Cancel();
  });
  start = Clock::now();
  // With no time-out, cancelling the scope after 150 ms is the only way out, and the check below
  // shows it ends well before 2 s.
  EXPECT_FALSE(flags.Wait(FlagMasterKeyReady, true, scope.Token(), -1ms));
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace orra::core
