/*
 * Tests QuitManagerService on a simulated machine whose accounts live in a file, so a test can
 * compare the machine's bytes before and after a call. FakeLock counts lock entries and fails on
 * demand. The Track tests check the file's exact JSON, its 0600 mode, that it is written only
 * once, and that unreadable or missing accounts are left out. The DoQuit tests cover the skip when
 * an enabled administrator exists, re-enabling followed by restoring, a failure on one account,
 * and lock and listing failures.
 */
#include "directory/quit_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "accounts/testing/simulated_machine.h"
#include "accounts/user_platform.h"
#include "base/testing/error_matchers.h"
#include "log/testing/log_sink.h"

namespace orra::directory {
namespace {

using ::orra::base::testing::HasErrorText;
using ::orra::base::testing::IsOk;
using ::orra::log::testing::ScopedLogSink;
using ::testing::HasSubstr;
using ::testing::Not;
using Op = platform::SimulatedAccounts::Op;

// kDisabled differs from kEnabled only by the disable flag, the same bit Enabled reads.
constexpr uint32_t kDisabled = accounts::testing::kRegularFlags | platform::kFlagAccountDisable;
constexpr uint32_t kEnabled = accounts::testing::kRegularFlags;

// Stands in for the user-sync lock: counts entries and fails on demand.
class FakeLock : public core::ISystemLock {
 public:
  // Lock goes through TryLock, so both count an entry and both honour lock_error.
  base::Error Lock() override { return TryLock({}); }
  base::Error TryLock(std::chrono::nanoseconds) override {
    if (lock_error.failed()) return lock_error;
    ++entered;
    held = true;
    return {};
  }
  // held is cleared even when unlock_error is returned, so tests can see the release after a
  // failed unlock.
  base::Error Unlock() override {
    held = false;
    return unlock_error;
  }
  base::Error lock_error;
  base::Error unlock_error;
  int entered = 0;
  bool held = false;
};

class QuitManagerTest : public ::testing::Test {
 protected:
  // The members are declared machine_, accounts_, lock_, quit_, so quit_ is built last, from
  // references to members that already exist.
  QuitManagerTest() : accounts_(machine_.api()), quit_(accounts_, TrackingFile(), lock_) {}

  std::string TrackingFile() const { return machine_.dir() + "/quit_manager"; }
  std::string ReadTracking() const {
    std::ifstream in(TrackingFile(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool Enabled(const std::string& name) {
    return (machine_.Find(name)->flags & platform::kFlagAccountDisable) == 0;
  }
  // The sink covers only this DoQuit call, so each run's log text is separate.
  std::string RunDoQuit() {
    ScopedLogSink logged;
    quit_.DoQuit();
    return logged.Text();
  }

  accounts::testing::SimulatedMachineFile machine_;
  accounts::UserPlatform accounts_;
  FakeLock lock_;
  QuitManagerService quit_;
};

TEST_F(QuitManagerTest, TrackWritesTheStateOnceCompactAndOwnerOnly) {
  machine_.AddAccount("Administrator", "Administrators", kDisabled);
  EXPECT_THAT(quit_.Track(), IsOk());
  // The JSON is compact, with no spaces.
  EXPECT_EQ(ReadTracking(), R"({"user_map":{"Administrator":{"enabled":false}}})");
  struct stat st;
  ASSERT_EQ(::stat(TrackingFile().c_str(), &st), 0);
  // Only the permission bits are compared, masked with 0777.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later approval keeps the first recording, whatever the account's state now.
  ASSERT_THAT(accounts_.SetEnabled("Administrator", true), IsOk());
  // The account is now enabled, but the file still says false.
  EXPECT_THAT(quit_.Track(), IsOk());
  EXPECT_EQ(ReadTracking(), R"({"user_map":{"Administrator":{"enabled":false}}})");
}

TEST_F(QuitManagerTest, TrackWithoutTheBuiltInAdministratorRecordsAnEmptyMap) {
  ScopedLogSink logged;
  EXPECT_THAT(quit_.Track(), IsOk());
  EXPECT_THAT(logged.Text(), HasSubstr("quit_manager track for Administrator not exists"));
  EXPECT_EQ(ReadTracking(), R"({"user_map":{}})");
}

TEST_F(QuitManagerTest, TrackSkipsAnAccountItCannotRead) {
  machine_.AddAccount("Administrator", "Administrators");
  // With the user-info call failing, IsExists fails; Track still succeeds and records an empty
  // map.
  machine_.api().failures().Fail(Op::kUserGetInfo, base::Error::WithCode(5, "x"));
  ScopedLogSink logged;
  EXPECT_THAT(quit_.Track(), IsOk());
  EXPECT_THAT(logged.Text(), HasSubstr("user.IsExists failed unable to get data structure"));
  EXPECT_EQ(ReadTracking(), R"({"user_map":{}})");
}

TEST_F(QuitManagerTest, AnEnabledAdministratorMeansNothingChanges) {
  machine_.AddAccount("carol", "Administrators", kEnabled);
  machine_.AddAccount("dave", "Administrators", kDisabled);
  const std::string before = machine_.Bytes();
  const std::string log = RunDoQuit();
  EXPECT_THAT(log, HasSubstr("DoQuit: There's an enabled admin (carol), skip"));
  // Identical bytes show that the disabled dave was left alone; the lock was entered once and then
  // released.
  EXPECT_EQ(machine_.Bytes(), before);
  EXPECT_FALSE(lock_.held) << "released";
  EXPECT_EQ(lock_.entered, 1);
}

// Administrator is tracked as disabled. It is re-enabled as an administrator and then set back to
// disabled by recovery. erin is outside the administrators group and untouched, and the tracking
// file is not rewritten.
TEST_F(QuitManagerTest, OnlyTheServiceAccountEnabledReEnablesAdminsAndRestoresTheTracked) {
  machine_.AddAccount("Administrator", "Administrators", kDisabled);
  machine_.AddAccount("KavoOrraIaAccount", "Administrators", kEnabled);
  machine_.AddAccount("dave", "Administrators", kDisabled);
  machine_.AddAccount("erin", "Users", kDisabled);
  ASSERT_THAT(quit_.Track(), IsOk());

  const std::string log = RunDoQuit();
  EXPECT_THAT(log, HasSubstr("DoQuit: There's no enabled admin, do quit"));
  EXPECT_THAT(log, HasSubstr("enableAdmins: re-enable dave"));
  EXPECT_THAT(log, HasSubstr("enableAdmins: re-enable Administrator"));
  EXPECT_THAT(log, HasSubstr("DoQuitRecover for Administrator, {false}"));
  EXPECT_TRUE(Enabled("dave"));
  EXPECT_FALSE(Enabled("Administrator")) << "back to its state at approval";
  EXPECT_FALSE(Enabled("erin")) << "not an administrator";
  EXPECT_TRUE(Enabled("KavoOrraIaAccount"));
  EXPECT_EQ(ReadTracking(), R"({"user_map":{"Administrator":{"enabled":false}}})");
}

TEST_F(QuitManagerTest, DisabledServiceAccountIsReEnabledLikeAnyAdmin) {
  // The lowercase service account name still counts as an administrator. Being disabled, it does
  // not stop the quit and is re-enabled with dave.
  machine_.AddAccount("kavoorraiaaccount", "Administrators", kDisabled);
  machine_.AddAccount("dave", "Administrators", kDisabled);
  const std::string log = RunDoQuit();
  EXPECT_TRUE(Enabled("kavoorraiaaccount"));
  EXPECT_TRUE(Enabled("dave"));
  // No tracking file: the re-enabling has happened, only the restoring is skipped.
  EXPECT_THAT(log, HasSubstr("recoverTracked: ReadFileToStruct failed, "));
}

TEST_F(QuitManagerTest, AFailureOnOneAccountLeavesTheOthersHandled) {
  machine_.AddAccount("dave", "Administrators", kDisabled);
  machine_.AddAccount("frank", "Administrators", kDisabled);
  // SetFlags fails for every call; both administrators are tried and both failures are logged.
  machine_.api().failures().Fail(Op::kUserSetFlags, base::Error::WithCode(5, "x"));
  const std::string log = RunDoQuit();
  EXPECT_THAT(log, HasSubstr("enableAdmins: SetEnabled for dave failed, Unable to process. 5"));
  EXPECT_THAT(log, HasSubstr("enableAdmins: SetEnabled for frank failed, Unable to process. 5"));

  machine_.api().failures().Clear(Op::kUserSetFlags);
  // With the group lookup failing, dave is left out of the admin map, so this run does not
  // re-enable it either.
  machine_.api().failures().Fail(Op::kUserGetLocalGroups, base::Error::WithCode(31, "x"));
  const std::string second = RunDoQuit();
  EXPECT_THAT(second, HasSubstr("enableAdmins: IsUserInAdminGroup for dave failed, error "
                                "fetching user entry"));
  EXPECT_FALSE(Enabled("dave"));
}

TEST_F(QuitManagerTest, ALockFailureChangesNothing) {
  machine_.AddAccount("dave", "Administrators", kDisabled);
  const std::string before = machine_.Bytes();
  // The lock fails, so no listing happens at all (zero enumerate calls) and the machine is
  // unchanged.
  lock_.lock_error = base::Error::New("lock file gone");
  const std::string log = RunDoQuit();
  EXPECT_THAT(log, HasSubstr("lock user.SyncCritical, lock file gone"));
  EXPECT_THAT(log, Not(HasSubstr("DoQuit:")));
  EXPECT_EQ(machine_.Bytes(), before);
  EXPECT_EQ(machine_.api().failures().Calls(Op::kUserEnum), 0);

  lock_.lock_error = {};
  // An unlock failure comes after the work, so dave is re-enabled and only the unlock error is
  // logged.
  lock_.unlock_error = base::Error::New("unlock went wrong");
  EXPECT_THAT(RunDoQuit(), HasSubstr("unlock user.SyncCritical, unlock went wrong"));
  EXPECT_TRUE(Enabled("dave"));
}

TEST_F(QuitManagerTest, AFailedListingChangesNothing) {
  machine_.AddAccount("dave", "Administrators", kDisabled);
  // A failed listing stops DoQuit before any change, and the lock is still released.
  machine_.api().failures().Fail(Op::kUserEnum, base::Error::WithCode(31, "x"));
  RunDoQuit();
  EXPECT_FALSE(Enabled("dave"));
  EXPECT_FALSE(lock_.held);
}

}  // namespace
}  // namespace orra::directory
