/*
 * Checks the plain rules of the user record: which status disables an account, how a cloud record
 * maps onto UserCtx, how usernames compare, which names are reserved, how error sentinels match,
 * and what SyncCriticalSection does when its lock cannot be taken.
 */
#include "accounts/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/sync_critical.h"
#include "base/testing/error_matchers.h"
#include "core/stop.h"
#include "log/testing/log_sink.h"

namespace orra::accounts {
namespace {

using ::orra::log::testing::ScopedLogSink;
using ::testing::HasSubstr;

// Only the exact text "Disabled" disables; any other case, a trailing space or an empty status
// leaves the account enabled.
TEST(UserCtxTest, OnlyTheExactDisabledStatusDisables) {
  struct Case {
    std::string_view status;
    bool enabled;
  } cases[] = {{"Disabled", false}, {"disabled", true}, {"DISABLED", true}, {"", true},
               {"Active", true},    {"Staged", true},   {"Disabled ", true}};
  for (const auto& c : cases) {
    UserCtx user;
    user.UserStatus = c.status;
    EXPECT_EQ(user.IsEnabled(), c.enabled) << '"' << c.status << '"';
  }
}

// The cloud's record has a fourteenth field, the licence, that the user record drops.
struct CloudUser {
  std::string id = "u-1", username = "alice", displayName = "Alice", hashType = "pbkdf2",
              hashMeta = "{}", srpVerifier = "v", srpSalt = "s", userStatus = "Active";
  int64_t uid = 1001, gid = 100;
  std::string totpKey = "t", privilege = "sudo";
  int64_t version = 7;
  bool license = true;
};

TEST(UserCtxTest, MadeFromTheCloudRecordFieldByField) {
  // The remaining thirteen fields are copied in their order, so want lists them positionally in
  // the same order.
  const UserCtx user = UserCtxFromUserInfo(CloudUser{});
  const UserCtx want{"u-1",    "alice", "Alice", "pbkdf2", "{}",   "v", "s",
                     "Active", 1001,    100,     "t",      "sudo", 7};
  EXPECT_EQ(user, want);
}

// Comparison uses Unicode case folding, not ASCII lowering, so a non-ASCII capital and the Kelvin
// sign match; extra characters or a space do not.
TEST(SameUsernameTest, FoldsCaseTheUnicodeWay) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"ALICE", "alice", true},
      {"GUEST", "guest", true},
      {"\xc3\x84rger", "\xc3\xa4rger", true},  // Ärger / ärger
      {"K", "\xe2\x84\xaa", true},             // Kelvin sign folds to k
      {"alice", "alice2", false},
      {"alice", "al ice", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameUsername(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Reserved names match in any letter case but only as whole names: "guests" is not reserved.
TEST(ReservedNamesTest, EveryLetterCaseIsReserved) {
  for (std::string_view name :
       {"guest", "Guest", "GUEST", "kavoorraiaaccount", "KavoOrraIaAccount"}) {
    EXPECT_TRUE(IsReservedName(name)) << name;
  }
  EXPECT_FALSE(IsReservedName("guests"));
  EXPECT_FALSE(IsReservedName("alice"));
}

// Is matches the sentinel itself, not its text: a new error with the same words does not match,
// while an error that wraps the sentinel does.
TEST(ErrorsTest, SentinelsAreComparedByIdentity) {
  EXPECT_EQ(ErrUserAlreadyExistsWhileRename().Text(), "user already exists while rename");
  EXPECT_EQ(ErrUserAlreadyLoggedOut().Text(), "user is already logged-out");
  const base::Error lookalike = base::Error::New("user already exists while rename");
  EXPECT_FALSE(lookalike.Is(ErrUserAlreadyExistsWhileRename()));
  const base::Error wrapped =
      base::Wrapf(ErrUserAlreadyLoggedOut(), "logout: {}", ErrUserAlreadyLoggedOut());
  EXPECT_TRUE(wrapped.Is(ErrUserAlreadyLoggedOut()));
}

// Lock and TryLock always return the error given at construction, so a critical section never gets
// the lock; unlocks counts Unlock calls so a test can check that a lock never held is never
// released.
class BusyLock : public core::ISystemLock {
 public:
  explicit BusyLock(base::Error err = core::ErrFileLockIsLocked()) : err_(std::move(err)) {}
  base::Error Lock() override { return err_; }
  base::Error TryLock(std::chrono::nanoseconds) override { return err_; }
  base::Error Unlock() override {
    ++unlocks;
    return {};
  }
  int unlocks = 0;

 private:
  base::Error err_;
};

TEST(SyncCriticalSectionTest, ATimeOutIsLoggedAndNothingIsReleased) {
  BusyLock lock;
  log::Logger& logger = log::New("sync_critical_test");
  ScopedLogSink logged;
  {
    // A 1 ms timeout against a lock that always reports locked: held() stays false and leaving the
    // scope must not unlock.
    SyncCriticalSection critical(logger, lock, std::chrono::milliseconds(1));
    EXPECT_FALSE(critical.held());
  }
  EXPECT_THAT(logged.Text(), HasSubstr("lock user.SyncCritical, file lock is locked"));
  EXPECT_EQ(lock.unlocks, 0);
}

TEST(SyncCriticalSectionTest, AStopOfTheServiceHasItsOwnText) {
  BusyLock lock(core::ErrServiceAborted());
  ScopedLogSink logged;
  {
    // The service-aborted error is logged with its own text instead of the busy-lock one, and no
    // unlock is logged or called.
    SyncCriticalSection critical(log::New("sync_critical_test"), lock);
    EXPECT_FALSE(critical.held());
  }
  const std::string log = logged.Text();
  EXPECT_THAT(log, HasSubstr("lock user.SyncCritical, service aborted"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("unlock")));
  EXPECT_EQ(lock.unlocks, 0);
}

}  // namespace
}  // namespace orra::accounts
