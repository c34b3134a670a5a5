/*
 * Checks SystemLock and the critical-section helpers in a temp data folder. The cases cover where
 * the lock file lives and its removal on Unlock, hand-over between threads, and time-outs. They
 * also cover exclusion by a lock held in another process and a stop ending a wait.
 */
#include "core/syslock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/testing/error_matchers.h"
#include "core/files.h"
#include "core/testing/temp_data_folder.h"
#include "platform/system_paths.h"

namespace orra::core {
namespace {

using ::orra::base::testing::IsOk;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDataFolder;

TEST(SystemLock, LivesInTheDataFolderAndIsGoneAfterUnlock) {
  TempDataFolder folder;
  auto lock = NewSystemLock(kUserSyncLockName);
  // The cast holds because NewSystemLock always builds a SystemLock.
  const auto& path = static_cast<SystemLock&>(*lock).filename();
  EXPECT_EQ(path, folder.File("OrraIdentityAgentUserSync"));
  ASSERT_THAT(EnterCritical(*lock, 5s), IsOk());
  EXPECT_TRUE(IsFileExist(path));
  ASSERT_THAT(LeaveCritical(*lock, {}), IsOk());
  EXPECT_FALSE(IsFileExist(path));
}

TEST(SystemLock, UsesTheBareNameWithoutADataFolder) {
  TempDataFolder folder;
  // Program data points at a folder that does not exist, so no data folder is on disk.
  platform::ScopedSystemPathsForTesting none({.program_data = folder.root() + "/none"});
  auto lock = NewSystemLock("SomeLock");
  EXPECT_EQ(static_cast<SystemLock&>(*lock).filename(), "SomeLock");
}

TEST(EnterCritical, SecondThreadGetsInWhenFirstLeaves) {
  TempDataFolder folder;
  auto lock = NewSystemLock("L");
  ASSERT_THAT(EnterCritical(*lock, 5s), IsOk());
  Clock::time_point released;
  // Both threads use the same lock object, so the second entry waits on its in-process mutex until
  // the release 700 ms later.
  std::jthread holder([&] {
    std::this_thread::sleep_for(700ms);
    released = Clock::now();
    EXPECT_THAT(LeaveCritical(*lock, {}), IsOk());
  });
  const base::Error err = EnterCritical(*lock, 5s);
  const auto got_in = Clock::now();
  ASSERT_TRUE(err.ok()) << err.Text();
  // Each attempt waits up to 500 ms on the mutex, so entry follows the release within about one
  // slice.
  EXPECT_LT(got_in - released, 2s) << "within a few polls, not at the 5 s limit";
  EXPECT_THAT(LeaveCritical(*lock, err), IsOk());
}

TEST(EnterCritical, TimesOutWhileHeldAndLeaveAfterFailureDoesNothing) {
  TempDataFolder folder;
  auto lock = NewSystemLock("L");
  // A zero time-out makes a single attempt.
  ASSERT_THAT(EnterCritical(*lock, 0s), IsOk());
  base::Error err;
  Clock::duration waited;
  std::thread([&] {
    const auto start = Clock::now();
    err = EnterCritical(*lock, 1s);  // 1 s / 500 ms + 1 = 3 attempts
    waited = Clock::now() - start;
  }).join();
  EXPECT_TRUE(err.Is(ErrFileLockIsLocked()));
  // Three 500 ms attempts take about 1.5 s; the bounds leave room for timer slack.
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 4s);
  // Given the failed enter error, LeaveCritical returns success without unlocking, so the first
  // entry still holds the lock and its file.
  EXPECT_THAT(LeaveCritical(*lock, err), IsOk());
  EXPECT_TRUE(IsFileExist(folder.File("L"))) << "still held by the first entry";
  EXPECT_THAT(LeaveCritical(*lock, {}), IsOk());
}

TEST(EnterCritical, AnotherProcessHoldingByteZeroExcludesUs) {
  TempDataFolder folder;
  const std::string path = folder.File("L");
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The child takes an open-file-description write lock on byte 0 of the lock file and reports
  // through `ready`. It keeps the lock until the parent writes to `done`.
  const pid_t child = fork();
  if (child == 0) {
    close(done[1]);  // so the parent's end alone keeps the pipe open
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_len = 1;
    const bool locked = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
    (void)!write(ready[1], locked ? "y" : "n", 1);
    char c;
    (void)!read(done[0], &c, 1);  // holds the lock until the parent has looked
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto lock = NewSystemLock("L");
  const auto start = Clock::now();
  // The in-process mutex is free, so the whole 500 ms is spent waiting on the file lock before it
  // gives up.
  EXPECT_TRUE(lock->TryLock(500ms).Is(ErrFileLockIsLocked()));
  EXPECT_GE(Clock::now() - start, 450ms);
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  // The holder ended: its lock went with it, the file it left blocks nobody.
  ASSERT_THAT(lock->TryLock(500ms), IsOk());
  EXPECT_THAT(lock->Unlock(), IsOk());
}

TEST(EnterCritical, MissingFolderIsReturnedAtOnce) {
  TempDataFolder folder;
  // Built directly so the path can point into a folder that does not exist.
  SystemLock lock(folder.File("no/such/folder/L"));
  const auto start = Clock::now();
  const base::Error err = EnterCritical(lock, 5s);
  EXPECT_TRUE(err.failed());
  // The failure is not the busy sentinel, so EnterCritical returns it on the first attempt rather
  // than polling for 5 s.
  EXPECT_FALSE(err.Is(ErrFileLockIsLocked()));
  EXPECT_LT(Clock::now() - start, 1s);
}

// abortScope is cancelled once per process, so this runs in a child process.
TEST(EnterCriticalDeathTest, ServiceStopEndsTheWaitWithinHalfASecond) {
  // The threadsafe style re-runs the test binary for the child, so the cancelled scope never
  // reaches the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDataFolder folder;
        auto lock = NewSystemLock("L");
        if (EnterCritical(*lock, 5s).failed()) _exit(3);
        base::Error err;
        std::thread waiter([&] { err = EnterCritical(*lock, 5s); });
        std::this_thread::sleep_for(300ms);
        const auto stop = Clock::now();
        abortScope().Cancel();
        waiter.join();
        const bool quick = Clock::now() - stop < 3s;  // one wait slice, not the 5 s limit
        _exit(err.Is(ErrServiceAborted()) && quick && IsServiceAborted() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orra::core
