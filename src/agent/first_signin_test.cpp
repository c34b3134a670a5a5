/*
 * Tests FirstSignin against a simulated machine. The fixture wires its links to three stored
 * directory records, a DirectoryUsers view, a lock that can be switched to busy, and callbacks
 * that keep the accounts added, the creations recorded and the snapshot refreshes. A first sign-in
 * and a repeat in other case show the account is made once. A table of refusals shows that none of
 * them adds, records or leaves an account behind. A view reads its settings when built, so a test
 * that changes them must call resetUsers before make.
 */
#include "agent/first_signin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "accounts/testing/simulated_machine.h"
#include "accounts/user_platform.h"
#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"

namespace orra::agent {
namespace {

namespace fs = std::filesystem;
using ::orra::base::testing::IsError;
using ::orra::base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Stands in for the user-sync critical section. Lock goes through TryLock, so setting `busy` makes
// every acquisition fail, and the refusal test uses that to reach the "busy" error. `held` lets
// record_created check that it runs while the section is held.
class SwitchLock : public core::ISystemLock {
 public:
  base::Error Lock() override { return TryLock({}); }
  base::Error TryLock(std::chrono::nanoseconds) override {
    if (busy) return base::Error::New("timed out");
    held = true;
    return {};
  }
  base::Error Unlock() override {
    held = false;
    return {};
  }
  bool busy = false;
  bool held = false;
};

// Every record has privilege "administrator" and UID 70004, inside the fixture's range
// 70000–70009. The first test expects the new account to get exactly that uid.
accounts::UserCtx record(std::string id, std::string name, std::string status = "Active") {
  accounts::UserCtx u;
  u.UserID = std::move(id);
  u.Username = std::move(name);
  u.DisplayName = "Full " + u.Username;
  u.UserStatus = std::move(status);
  u.Privilege = "administrator";
  u.UID = 70004;
  return u;
}

class FirstSigninTest : public ::testing::Test {
 public:
  void SetUp() override {
    settings_.enabled = true;
    settings_.first = 70000;
    settings_.last = 70009;
    // daemon's name collides with the system account that local_ids lists, and dora's status is
    // "Disabled". The refusal table uses both.
    stored_ = {record("u1", "zoe"), record("u2", "daemon"), record("u3", "dora", "Disabled")};
    resetUsers();
  }

  FirstSignin make() {
    return FirstSignin({
        .users = *users_,
        .stored_user = [this](const std::string& name) -> base::Result<accounts::UserCtx> {
          for (const auto& u : stored_) {
            if (accounts::SameUsername(u.Username, name)) return u;
          }
          return base::Fail(base::Error::New("user not found"));
        },
        .accounts = accounts_,
        .add_account = [this](const platform::NewAccount& account) -> base::Error {
          // Each attempt is kept before the machine is touched, so an empty `made_` after the
          // refusals shows that no add was even tried.
          made_.push_back(account);
          return platform::AddAccountWithIds(machine_.api(), account) == 0
                     ? base::Error()
                     : base::Error::New("could not add");
        },
        .sync_critical = lock_,
        .record_created =
            [this](std::string_view name, std::string_view privilege) {
              // Creation must be recorded while the critical section is still held, before
              // Create's scope releases it.
              EXPECT_TRUE(lock_.held) << "inside the user-sync critical section";
              recorded_.push_back(std::string(name) + " " + std::string(privilege));
            },
        .refresh_snapshot =
            [this] {
              // Create calls this only after a successful creation; a count of 1 shows it ran
              // once.
              ++refreshes_;
              return base::Error();
            },
    });
  }

  base::testing::TempFolder temp_{"orra-first"};
  const fs::path folder_ = temp_.path();
  accounts::DirectorySignin settings_;
  std::vector<accounts::UserCtx> stored_;
  accounts::testing::SimulatedMachineFile machine_;
  accounts::UserPlatform accounts_{machine_.api()};
  SwitchLock lock_;
  // A fresh view: it reads the settings once. The simulated machine has names only; the
  // system account "daemon" is in the files.
  void resetUsers() {
    // local_ids merges the fixed system name "daemon" (uid 1) with the names the machine lists
    // now. Accounts made by earlier Create calls therefore count as taken.
    users_ = std::make_unique<accounts::DirectoryUsers>(accounts::DirectoryUsers::Links{
        .settings = [this] { return settings_; },
        .local_ids = [this]() -> base::Result<accounts::LocalIds> {
          accounts::LocalIds ids;
          ids.user_names = {"daemon"};
          ids.uids = {1};
          ORRA_ASSIGN_OR_RETURN(std::vector<std::string> names, accounts_.List());
          ids.user_names.insert(names.begin(), names.end());
          return ids;
        },
        .allocations_path = (folder_ / "uid_allocations").string(),
    });
  }
  std::unique_ptr<accounts::DirectoryUsers> users_;
  std::vector<platform::NewAccount> made_;
  std::vector<std::string> recorded_;
  int refreshes_ = 0;
};

TEST_F(FirstSigninTest, MakesTheAccountOnceWithItsNumbersAndPrivilege) {
  FirstSignin first = make();
  ASSERT_THAT(first.Create("zoe"), IsOk());
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0].name, "zoe");
  EXPECT_EQ(made_[0].full_name, "Full zoe");
  EXPECT_EQ(made_[0].uid, 70004u) << "the directory's uid, inside the range and free";
  EXPECT_EQ(made_[0].home, "/home/zoe");
  EXPECT_EQ(made_[0].shell, "/bin/bash");
  // Membership of Administrators comes from the SetPrivilege call with the record's
  // "administrator" privilege.
  EXPECT_THAT(machine_.Members("Administrators"), ElementsAre(HasSubstr("zoe")));
  EXPECT_THAT(recorded_, ElementsAre("zoe administrator"));
  EXPECT_EQ(refreshes_, 1) << "the user leaves the snapshot";
  // The section is released once Create returns.
  EXPECT_FALSE(lock_.held);

  // hasAccount finds "zoe" case-blind and Create returns before planning or locking. So nothing is
  // added or recorded a second time.
  ASSERT_THAT(first.Create("ZOE"), IsOk()) << "the second sign-in";
  EXPECT_EQ(made_.size(), 1u) << "makes nothing new";
  EXPECT_EQ(recorded_.size(), 1u);
}

TEST_F(FirstSigninTest, RefusalsMakeNothing) {
  struct Case {
    const char* what;
    std::string name;
    std::function<void(FirstSigninTest&)> arrange;
    std::string error;
  } cases[] = {
      {"feature off", "zoe", [](FirstSigninTest& t) { t.settings_.enabled = false; },
       "directory sign-in is off"},
      {"no directory record", "yann", nullptr, "no directory record"},
      {"a system account's name", "daemon", nullptr, "system account"},
      {"a status that may not sign in", "dora", nullptr, "may not sign in"},
      {"the user sync is busy", "zoe", [](FirstSigninTest& t) { t.lock_.busy = true; }, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag and the lock are reset before each arrangement, so one case's setup does not leak
    // into the next.
    settings_.enabled = true;
    lock_.busy = false;
    if (c.arrange) c.arrange(*this);
    // A fresh view is needed because DirectoryUsers reads the settings once, and "feature off"
    // must be seen.
    resetUsers();
    EXPECT_THAT(make().Create(c.name).Text(), HasSubstr(c.error));
  }
  // These are checked once after the whole table: no refusal may have added an account or recorded
  // a creation.
  EXPECT_THAT(made_, IsEmpty());
  EXPECT_THAT(recorded_, IsEmpty());
  EXPECT_FALSE(machine_.Find("zoe").has_value());
}

}  // namespace
}  // namespace orra::agent
