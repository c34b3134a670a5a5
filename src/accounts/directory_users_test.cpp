/*
 * Tests how directory users become name-service entries. PlanDirectoryUser is tried alone against
 * a fixed machine from machine() and settings with the range 70000 to 70009, zsh and /srv/home.
 * The DirectoryUsers wrapper keeps its allocations in a file in a temporary folder. The free
 * function reads and updates the IdAllocations passed to it, so each test checks both the entry
 * returned and what that list holds afterwards. Each call to make() builds a new DirectoryUsers
 * over the same allocation file, so it acts like another process reading what the last one wrote.
 */
#include "accounts/directory_users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "platform/file_system.h"

namespace orra::accounts {
namespace {

namespace fs = std::filesystem;
using base::testing::IsError;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;

template <typename T>
std::string errorText(const base::Result<T>& result) {
  // An ok result gives the empty string, so a HasSubstr expectation on a success fails instead of
  // reading an error that is not there.
  return result ? "" : result.error().Text();
}

// The range holds ten numbers. machine() already uses 70000 and 70001 as uids, so beside a
// directory user at 70002 the lowest free uid is 70003.
DirectorySignin settings() {
  DirectorySignin s;
  s.enabled = true;
  s.first = 70000;
  s.last = 70009;
  s.shell = "/bin/zsh";
  s.home_base = "/srv/home";
  return s;
}

UserCtx user(std::string id, std::string name, int64_t uid, int64_t gid) {
  UserCtx u;
  u.UserID = std::move(id);
  u.Username = std::move(name);
  u.DisplayName = "Full " + u.Username;
  u.UserStatus = "Active";
  u.UID = uid;
  u.GID = gid;
  return u;
}

// Local uids 70000 and 70001 and local gids 70000 and 70005 lie inside the range, so allocation
// must step around them; "carol" is both an account and a group.
LocalIds machine() {
  LocalIds local;
  local.user_names = {"root", "daemon", "carol"};
  local.group_names = {"root", "sudo", "carol"};
  local.uids = {0, 1, 70000, 70001};
  local.gids = {0, 27, 70000, 70005};
  return local;
}

TEST(PlanDirectoryUserTest, EntryCarriesTheUsersNamesAndTheConfiguredHomeAndShell) {
  IdAllocations kept;
  auto entry = PlanDirectoryUser(user("u1", "alice", 70003, 70004), machine(), settings(), kept);
  ASSERT_THAT(entry, IsOk());
  // The home is home_base joined with the username, the display name passes through, and the shell
  // comes from the settings.
  EXPECT_EQ(*entry, (nss::SnapshotEntry{"alice", 70003, 70004, "Full alice", "/srv/home/alice",
                                        "/bin/zsh"}));
  EXPECT_THAT(kept.users, ElementsAre(IdAllocation{"u1", 70003, 70004}));
}

// Which numbers a user seen for the first time gets, with `others` already allocated.
TEST(PlanDirectoryUserTest, NewUserGetsTheDirectoryNumbersWhenInRangeAndFreeElseTheLowestFree) {
  // Holds 70002 both as uid and gid in every case, so a fallback never lands on it.
  const IdAllocation other{"u9", 70002, 70002};
  struct Case {
    const char* what;
    int64_t uid, gid;
    uint32_t want_uid, want_gid;
  } cases[] = {
      {"both in range and free", 70006, 70007, 70006, 70007},
      {"uid outside the range", 1001, 70007, 70003, 70007},
      {"uid of a local account", 70001, 70007, 70003, 70007},
      {"uid of another directory user", 70002, 70007, 70003, 70007},
      {"no directory numbers: gid follows the uid", 0, 0, 70003, 70003},
      {"gid of a local group: the uid's number", 70006, 70005, 70006, 70006},
      {"gid of another directory user", 70006, 70002, 70006, 70006},
      {"the uid's number is a local group's: lowest free gid", 70005, 0, 70005, 70001},
  };
  // Traced for the last case: uid 70005 is free because it is no local uid, so it is kept. Gid 0
  // would follow the uid to 70005, but 70005 is a local gid. The lowest free gid is then 70001,
  // since gids are counted apart from uids.
  for (const Case& c : cases) {
    // Rebuilt for each case so that no case sees numbers an earlier one allocated.
    IdAllocations kept{{other}};
    auto entry = PlanDirectoryUser(user("u1", "alice", c.uid, c.gid), machine(), settings(), kept);
    ASSERT_THAT(entry, IsOk()) << c.what;
    EXPECT_EQ(entry->uid, c.want_uid) << c.what;
    EXPECT_EQ(entry->gid, c.want_gid) << c.what;
  }
}

TEST(PlanDirectoryUserTest, KeptNumbersStayEvenWhenTheDirectoryChangesItsOwn) {
  IdAllocations kept{{{"u1", 70008, 70009}}};
  auto entry = PlanDirectoryUser(user("u1", "alice", 70003, 70003), machine(), settings(), kept);
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->uid, 70008u);
  EXPECT_EQ(entry->gid, 70009u);
  // The kept numbers win over the directory's 70003, and no second record is added for the same
  // id.
  EXPECT_EQ(kept.users.size(), 1u);
}

TEST(PlanDirectoryUserTest, KeptNumberALocalAccountTookIsRefusedNeverShared) {
  // The first case holds local uid 70001 and the second holds local gid 70005; both must fail the
  // same way.
  for (IdAllocation taken : {IdAllocation{"u1", 70001, 70008}, IdAllocation{"u1", 70008, 70005}}) {
    IdAllocations kept{{taken}};
    auto entry = PlanDirectoryUser(user("u1", "alice", 0, 0), machine(), settings(), kept);
    EXPECT_THAT(errorText(entry), HasSubstr("taken by a local account or group"))
        << taken.uid << "/" << taken.gid;
    // The refused record stays as it was, neither dropped nor moved to new numbers.
    EXPECT_THAT(kept.users, ElementsAre(taken)) << "the user keeps its numbers";
  }
}

TEST(PlanDirectoryUserTest, UsersWhoAreNotDirectoryUsersOfThisMachineAreLeftOut) {
  struct Case {
    const char* what;
    UserCtx user;
    // Name matching ignores case ("Carol" finds "carol"), and group names count as taken just like
    // account names.
    const base::Error* sentinel;  // null: another refusal
  } cases[] = {
      {"local account", user("u1", "carol", 0, 0), &ErrHasLocalAccount()},
      {"local account, other case", user("u1", "Carol", 0, 0), &ErrHasLocalAccount()},
      {"system account's name", user("u1", "daemon", 0, 0), &ErrHasLocalAccount()},
      {"a group's name", user("u1", "sudo", 0, 0), &ErrHasLocalAccount()},
      {"reserved name", user("u1", "Guest", 0, 0), &ErrMayNotSignIn()},
      {"service account", user("u1", "kavoorraiaaccount", 0, 0), &ErrMayNotSignIn()},
      {"name no account may have", user("u1", "-rf", 0, 0), nullptr},
      {"name that splits a record", user("u1", "a:b", 0, 0), nullptr},
  };
  for (UserCtx status_user : {user("u2", "dave", 0, 0), user("u3", "erin", 0, 0)}) {
    // Every status other than "Active" seen here, both Disabled and PasswordExpired, refuses
    // sign-in.
    status_user.UserStatus = status_user.Username == "dave" ? "Disabled" : "PasswordExpired";
    IdAllocations kept;
    EXPECT_THAT(PlanDirectoryUser(status_user, machine(), settings(), kept),
                IsError(ErrMayNotSignIn()))
        << status_user.UserStatus;
  }
  for (const Case& c : cases) {
    IdAllocations kept;
    auto entry = PlanDirectoryUser(c.user, machine(), settings(), kept);
    ASSERT_THAT(entry, Not(IsOk())) << c.what;
    if (c.sentinel) {
      EXPECT_THAT(entry, IsError(*c.sentinel)) << c.what;
    }
    // A refused user must not leave an allocation behind.
    EXPECT_TRUE(kept.users.empty()) << c.what << ": nothing is allocated";
  }
}

TEST(PlanDirectoryUserTest, AFullRangeRefusesNewUsers) {
  DirectorySignin narrow = settings();
  // A range of one number, already held by u9, leaves nothing for a new user.
  narrow.first = narrow.last = 70002;
  IdAllocations kept{{{"u9", 70002, 70002}}};
  EXPECT_THAT(errorText(PlanDirectoryUser(user("u1", "alice", 0, 0), machine(), narrow, kept)),
              HasSubstr("no free uid"));
}

class DirectoryUsersTest : public ::testing::Test {
 protected:
  // The settings are captured by value. The local ids are read from local_ each time the lambda
  // runs, so a test can change local_ after make().
  DirectoryUsers make(DirectorySignin s = settings()) {
    return DirectoryUsers({.settings = [s] { return s; },
                           .local_ids = [this] { return local_; },
                           .allocations_path = (folder_ / "uid_allocations").string()});
  }

  base::testing::TempFolder temp_{"orra-dirusers"};
  const fs::path folder_ = temp_.path();
  LocalIds local_ = machine();
};

TEST_F(DirectoryUsersTest, NumbersOutliveTheProcessInAnOwnerOnlyFile) {
  const std::vector<UserCtx> stored = {user("u1", "alice", 0, 0), user("u2", "bob", 0, 0)};
  auto first = make().Plan(stored);
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(first->entries.size(), 2u);

  // Another process, and the directory now lists the users the other way round.
  auto again = make().Plan({stored[1], stored[0]});
  ASSERT_THAT(again, IsOk());
  ASSERT_EQ(again->entries.size(), 2u);
  EXPECT_EQ(again->entries[0].uid, first->entries[1].uid);
  EXPECT_EQ(again->entries[1].uid, first->entries[0].uid);
  auto created = make().PlanOne(stored[0]);
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->uid, first->entries[0].uid) << "the account gets the number NSS gave";

  struct stat st {};
  ASSERT_EQ(stat((folder_ / "uid_allocations").c_str(), &st), 0);
  // The allocation file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DirectoryUsersTest, CollisionsAreReportedAndTheOthersStillListed) {
  // A record puts u1 at uid 70001, which is a local account's.
  ASSERT_THAT(platform::ReplaceFile((folder_ / "uid_allocations").string(),
                                    R"({"users":[{"id":"u1","uid":70001,"gid":70008}]})"),
              IsOk());
  auto snapshot =
      make().Plan({user("u1", "alice", 0, 0), user("u2", "bob", 0, 0), user("u3", "carol", 0, 0)});
  ASSERT_THAT(snapshot, IsOk());
  EXPECT_THAT(snapshot->entries, ElementsAre(Field(&nss::SnapshotEntry::name, "bob")));
  // Alice is listed as refused by name. Carol, a local account, is left out without a refusal
  // line, and Bob alone is listed.
  EXPECT_THAT(snapshot->refused, ElementsAre(HasSubstr("alice")));
}

TEST_F(DirectoryUsersTest, OffListsNobodyAndRefusesCreation) {
  DirectorySignin off = settings();
  off.enabled = false;
  DirectoryUsers users = make(off);
  auto snapshot = users.Plan({user("u1", "alice", 0, 0)});
  ASSERT_THAT(snapshot, IsOk());
  EXPECT_TRUE(snapshot->entries.empty());
  // Switched off, listing succeeds with nobody, but creating an account is an error.
  EXPECT_THAT(users.PlanOne(user("u1", "alice", 0, 0)), Not(IsOk()));
}

TEST_F(DirectoryUsersTest, AnUnreadableAllocationFileStopsRatherThanRenumbering) {
  ASSERT_THAT(platform::ReplaceFile((folder_ / "uid_allocations").string(), "{not json"), IsOk());
  // A file that cannot be parsed makes Plan fail instead of handing out numbers afresh.
  EXPECT_THAT(make().Plan({user("u1", "alice", 0, 0)}), Not(IsOk()));
}

}  // namespace
}  // namespace orra::accounts
