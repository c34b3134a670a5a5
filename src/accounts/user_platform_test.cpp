/*
 * Exercises UserPlatform against a simulated account store: each test seeds accounts, sessions and
 * groups through machine_, makes one or more platform calls, then checks the stored state, the log
 * text and how often each simulated system operation ran. Failures are armed per operation through
 * api().failures() and stay armed until cleared, so tests that probe several failure paths clear
 * one before arming the next. UserPlatform looks up its group names when it is constructed, so a
 * change to the group names or to that lookup only shows in an instance made afterwards.
 */
#include "accounts/user_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/testing/simulated_machine.h"
#include "base/testing/error_matchers.h"
#include "base/utf8.h"
#include "log/testing/log_sink.h"

namespace orra::accounts {
namespace {

using ::orra::base::testing::HasErrorText;
using ::orra::base::testing::IsError;
using ::orra::base::testing::IsOk;
using ::orra::log::testing::ScopedLogSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Op = platform::SimulatedAccounts::Op;

// Fills only name, display name, status and privilege; every other UserCtx field keeps its
// default. An empty DisplayName means no full name for Create but clears the full name in Modify,
// as the tests below show.
UserCtx MakeUser(std::string name, std::string display = "", std::string status = "",
                 std::string privilege = "") {
  UserCtx user;
  user.Username = std::move(name);
  user.DisplayName = std::move(display);
  user.UserStatus = std::move(status);
  user.Privilege = std::move(privilege);
  return user;
}

// Each test gets a fresh simulated machine; api() hands out its account interface, whose
// failures() arms errors per operation and counts calls per operation.
class UserPlatformTest : public ::testing::Test {
 protected:
  platform::SimulatedAccounts& api() { return machine_.api(); }
  testing::SimulatedMachineFile machine_;
};

// The name is cut just enough that the whole formatted suffix still fits in 20 bytes: for a
// 20-byte name, "-1" leaves 18 bytes of name, "-12" leaves 17 and "-999" leaves 16, while a
// 17-byte name plus "-1" makes 19 bytes and is not cut.
TEST(GetNameForRenameTest, KeepsTheSuffixWholeWithinTwentyBytes) {
  struct Case {
    std::string_view name;
    int i;
    std::string_view want;
  } cases[] = {
      {"bob", 0, "bob"},
      {"bob", 1, "bob-1"},
      {"abcdefghijklmnopqrst", 0, "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrst", 1, "abcdefghijklmnopqr-1"},
      {"abcdefghijklmnopqrst", 12, "abcdefghijklmnopq-12"},
      {"abcdefghijklmnopqrst", 999, "abcdefghijklmnop-999"},
      {"abcdefghijklmnopq", 1, "abcdefghijklmnopq-1"},    // 19 bytes: no cut
      {"abcdefghijklmnopqr", 1, "abcdefghijklmnopqr-1"},  // exactly 20
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getNameForRename("%s-%d", c.name, c.i), c.want) << c.name << " " << c.i;
  }
}

TEST(GetNameForRenameTest, NeverSplitsAMultiByteLetter) {
  // 'a' and ten two-byte letters: a cut at 18 bytes would fall inside a letter.
  std::string umlauts = "a";
  for (int k = 0; k < 10; ++k) umlauts += "\xc3\xa4";
  const std::string got = getNameForRename("%s-%d", umlauts, 1);
  EXPECT_LE(got.size(), 20u);
  // The input is 21 bytes; 18 bytes of name would end halfway through the ninth two-byte letter,
  // so the cut falls back to 17 bytes ('a' plus eight letters) and the result is 19 bytes.
  EXPECT_EQ(got, "a" + umlauts.substr(1, 16) + "-1");
  // ToValid returning its input unchanged shows the result is well-formed UTF-8.
  EXPECT_EQ(base::utf8::ToValid(got), got);
}

// bob-1 is already taken, so the holder of "bob" must land on bob-2; the session recorded for
// "BOB" is bob's because session users are matched without regard to case.
TEST_F(UserPlatformTest, ForceRenameMovesTheHolderToTheFirstFreeName) {
  machine_.AddAccount("alice");
  machine_.AddAccount("bob");
  machine_.AddAccount("bob-1");
  machine_.AddSession("7", "BOB");
  auto m = machine_.Load();
  // Distinct full names let the test tell which account ended up under which name after both
  // renames.
  m.accounts[0].full_name = "Alice";
  m.accounts[1].full_name = "Old Bob";
  machine_.Store(m);
  UserPlatform up(api());

  // The sink opens just before the call, so the text read afterwards holds only what ForceRename
  // logged.
  ScopedLogSink logged;
  EXPECT_THAT(up.ForceRename("alice", "bob", "%s-%d", 999), IsOk());
  const std::string log = logged.Text();

  EXPECT_EQ(machine_.Find("bob")->full_name, "Alice");
  EXPECT_EQ(machine_.Find("bob-2")->full_name, "Old Bob");
  EXPECT_TRUE(machine_.Find("bob-1").has_value());
  EXPECT_FALSE(machine_.Find("alice").has_value());
  EXPECT_THAT(machine_.Load().sessions, IsEmpty()) << "the conflicting account is signed out";
  EXPECT_THAT(log, HasSubstr("Conflict user 'bob' is renamed to 'bob-2'"));
}

// With no account holding the target name, ForceRename never lists sessions, so nobody can be
// signed out.
TEST_F(UserPlatformTest, ForceRenameWithoutConflictSignsNobodyOut) {
  machine_.AddAccount("alice");
  machine_.AddSession("1", "alice");
  UserPlatform up(api());
  EXPECT_THAT(up.ForceRename("alice", "carol", "%s-%d", 999), IsOk());
  EXPECT_TRUE(machine_.Find("carol").has_value());
  EXPECT_EQ(api().failures().Calls(Op::kEnumSessions), 0);
}

// The last argument caps the suffix: with 2, bob-1 and bob-2 are the only candidates, both are
// taken, and the call fails with the rename sentinel while alice and bob keep their names.
TEST_F(UserPlatformTest, ForceRenameGivesUpWhenEveryCandidateIsTaken) {
  machine_.AddAccount("alice");
  machine_.AddAccount("bob");
  machine_.AddAccount("bob-1");
  machine_.AddAccount("bob-2");
  UserPlatform up(api());
  EXPECT_THAT(up.ForceRename("alice", "bob", "%s-%d", 2),
              IsError(ErrUserAlreadyExistsWhileRename()));
  EXPECT_TRUE(machine_.Find("alice").has_value());
  EXPECT_TRUE(machine_.Find("bob").has_value());
}

// The holder is signed out before it is moved; when listing sessions fails, the error is returned,
// the log names the sign-out step, and bob keeps its name.
TEST_F(UserPlatformTest, ForceRenameStopsWhenTheSignOutFails) {
  machine_.AddAccount("alice");
  machine_.AddAccount("bob");
  UserPlatform up(api());
  api().failures().Fail(Op::kEnumSessions, base::Error::WithCode(31, "down"));
  ScopedLogSink logged;
  base::Error err = up.ForceRename("alice", "bob", "%s-%d", 999);
  const std::string log = logged.Text();
  EXPECT_THAT(err, HasErrorText("list sessions: status 31"));
  EXPECT_THAT(log, HasSubstr("LogoutWithoutCheck bob: list sessions: status 31"));
  EXPECT_TRUE(machine_.Find("bob").has_value()) << "nothing moved";
}

// "BOB" collides with the existing bob despite the different case and is reported as the sentinel
// itself; renaming an account that does not exist instead surfaces the system call's status in the
// text.
TEST_F(UserPlatformTest, RenameReportsATakenNameByIdentity) {
  machine_.AddAccount("alice");
  machine_.AddAccount("bob");
  UserPlatform up(api());
  EXPECT_THAT(up.Rename("alice", "BOB"), IsError(ErrUserAlreadyExistsWhileRename()));
  EXPECT_THAT(up.Rename("nobody", "carol"),
              HasErrorText("Rename procNetUserSetInfo.Call failed, 2221"));
}

// Only the exact texts "administrator" and "sudo" put the account in Administrators; anything
// else, including a capitalised "Administrator", leaves it in Users. GetPrivilege reads back only
// "administrator" or "general".
TEST_F(UserPlatformTest, SetPrivilegeMovesBetweenTheGroups) {
  struct Case {
    std::string_view privilege;
    std::vector<std::string> admins;
    std::vector<std::string> users;
  } cases[] = {
      {"administrator", {"alice"}, {}},
      {"Administrator", {}, {"alice"}},  // only the exact lower-case text
      {"sudo", {"alice"}, {}},           // sudo asks for the password: what the sudo group gives
      {"local_admin", {}, {"alice"}},
      {"general", {}, {"alice"}},
  };
  for (const auto& c : cases) {
    // A fresh machine per case, so every case starts with alice in Users only.
    testing::SimulatedMachineFile machine;
    machine.AddAccount("alice", "Users");
    UserPlatform up(machine.api());
    EXPECT_THAT(up.SetPrivilege("alice", c.privilege), IsOk()) << c.privilege;
    // Named first: clang 14's ThreadSanitizer build compared the two temporaries wrongly.
    const std::vector<std::string> admins = machine.Members("Administrators");
    const std::vector<std::string> users = machine.Members("Users");
    EXPECT_EQ(admins, c.admins) << c.privilege;
    EXPECT_EQ(users, c.users) << c.privilege;
    auto privilege = up.GetPrivilege("alice");
    ASSERT_TRUE(privilege.has_value());
    EXPECT_EQ(*privilege, c.admins.empty() ? "general" : "administrator");
  }
}

TEST_F(UserPlatformTest, SetPrivilegeAlreadyInEffectSucceeds) {
  machine_.AddAccount("alice", "Administrators");
  UserPlatform up(api());
  // Not in Users (1377) and already in Administrators (1378).
  EXPECT_THAT(up.SetPrivilege("alice", "administrator"), IsOk());
  EXPECT_THAT(machine_.Members("Administrators"), ElementsAre("alice"));
  EXPECT_THAT(machine_.Members("Users"), IsEmpty());
}

// Each failure is armed only after the previous one is cleared, so each call fails at exactly one
// step.
TEST_F(UserPlatformTest, GroupChangeFailuresCarryTheStatus) {
  machine_.AddAccount("alice", "Users");
  UserPlatform up(api());
  api().failures().Fail(Op::kLocalGroupAddMember, base::Error::WithCode(2220, "x"));
  EXPECT_THAT(up.SetPrivilege("alice", "administrator"), HasErrorText("unable to process. 2220"));
  api().failures().Clear(Op::kLocalGroupAddMember);
  api().failures().Fail(Op::kGetComputerName, base::Error::WithCode(31, "x"));
  // The computer-name failure is wrapped twice, hence the nested parentheses around the system
  // status.
  EXPECT_THAT(up.SetPrivilege("alice", "administrator"),
              HasErrorText("Unable to get computer name (unable to get computer name "
                           "(GetComputerNameEx: status 31))"));
  EXPECT_EQ(up.AdjustServiceGroup("svc", "toggle").Text(), "unknown action toggle");
}

// A 100-character name does not fit the first buffer, so the name is fetched a second time and the
// privilege change still succeeds.
TEST_F(UserPlatformTest, ComputerNameLongerThanTheFirstBufferIsRetried) {
  auto m = machine_.Load();
  m.computer_name = std::string(100, 'W');
  machine_.Store(m);
  machine_.AddAccount("alice", "Users");
  UserPlatform up(api());
  EXPECT_THAT(up.SetPrivilege("alice", "administrator"), IsOk());
  EXPECT_THAT(machine_.Members("Administrators"), ElementsAre("alice"));
  EXPECT_EQ(api().failures().Calls(Op::kGetComputerName), 2);
}

// The admins and users groups are found by well-known identity, not by English name, so renaming
// groups[0] and groups[1] is picked up by a new platform.
TEST_F(UserPlatformTest, LocalisedGroupNamesAreUsedAndTheEnglishOnesAreTheFallback) {
  auto m = machine_.Load();
  m.groups[0].name = "Administratoren";
  m.groups[1].name = "Benutzer";
  machine_.Store(m);
  machine_.AddAccount("alice", "Benutzer");
  UserPlatform up(api());
  EXPECT_EQ(up.adminsGroupName(), "Administratoren");
  EXPECT_EQ(up.usersGroupName(), "Benutzer");
  EXPECT_THAT(up.SetPrivilege("alice", "administrator"), IsOk());
  EXPECT_THAT(machine_.Members("Administratoren"), ElementsAre("alice"));
  EXPECT_EQ(*up.GetPrivilege("alice"), "administrator");

  // With the well-known lookup failing, a new platform logs both lookups and falls back to the
  // English names.
  api().failures().Fail(Op::kLookupWellKnownGroup, base::Error::WithCode(1332, "x"));
  ScopedLogSink logged;
  UserPlatform fallback(api());
  const std::string log = logged.Text();
  EXPECT_EQ(fallback.adminsGroupName(), "Administrators");
  EXPECT_EQ(fallback.usersGroupName(), "Users");
  EXPECT_THAT(log, HasSubstr("Unable to get admins group name: LookupAccountSid: status 1332"));
  EXPECT_THAT(log, HasSubstr("Unable to get users group name: LookupAccountSid: status 1332"));
  // The localised group is not the English one: alice reads as a standard user.
  EXPECT_EQ(*fallback.GetPrivilege("alice"), "general");
}

// 0x10201 becoming 0x10203 shows that disabling adds only the 0x2 flag; enabling removes it again
// and leaves every other bit as it was.
TEST_F(UserPlatformTest, SetEnabledKeepsTheOtherFlags) {
  machine_.AddAccount("alice", "", 0x10201);
  UserPlatform up(api());
  EXPECT_THAT(up.SetEnabled("alice", false), IsOk());
  EXPECT_EQ(machine_.Find("alice")->flags, 0x10203u);
  EXPECT_EQ(*up.GetEnabled("alice"), false);
  EXPECT_THAT(up.SetEnabled("alice", true), IsOk());
  EXPECT_EQ(machine_.Find("alice")->flags, 0x10201u);
  api().failures().Fail(Op::kUserSetFlags, base::Error::WithCode(87, "x"));
  EXPECT_THAT(up.SetEnabled("alice", false), HasErrorText("Unable to process. 87"));
  EXPECT_THAT(up.SetEnabled("nobody", false), HasErrorText("unable to get data structure"));
}

// Sessions match without regard to case, so both "Alice" and "alice" end while bob's stays; the
// user's processes are ended once for the whole logout, not once per session.
TEST_F(UserPlatformTest, LogoutEndsEveryMatchingSession) {
  machine_.AddAccount("alice");
  machine_.AddSession("1", "bob");
  machine_.AddSession("2", "Alice");
  machine_.AddSession("3", "alice");
  UserPlatform up(api());
  ScopedLogSink logged;
  EXPECT_THAT(up.Logout("alice"), IsOk());
  const std::string log = logged.Text();
  auto sessions = machine_.Load().sessions;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, "1");
  EXPECT_EQ(api().failures().Calls(Op::kUserEndProcesses), 1) << "and whatever else runs";
  EXPECT_THAT(log, HasSubstr("Logout user: 'alice'"));
  EXPECT_THAT(log, HasSubstr("Logout: do system logout"));
}

// LogoutWithoutCheck reports the logged-out sentinel when no session matches, without calling the
// sign-out operation.
TEST_F(UserPlatformTest, LogoutWithoutASessionCallsNoSignOut) {
  machine_.AddAccount("alice");
  machine_.AddSession("1", "bob");
  UserPlatform up(api());
  EXPECT_THAT(up.LogoutWithoutCheck("alice"), IsError(ErrUserAlreadyLoggedOut()))
      << "nobody was signed out";
  EXPECT_EQ(api().failures().Calls(Op::kLogoffSession), 0);

  // With a session present, the end-session, session-user query and end-processes steps are failed
  // in turn, each shown in its own error text.
  machine_.AddSession("2", "alice");
  api().failures().Fail(Op::kLogoffSession, base::Error::WithCode(5, "x"));
  EXPECT_THAT(up.Logout("alice"), HasErrorText("Logout user failed (end session: status 5)"));
  api().failures().Clear(Op::kLogoffSession);
  api().failures().Fail(Op::kQuerySessionUser, base::Error::WithCode(31, "x"));
  EXPECT_THAT(up.Logout("alice"), HasErrorText("query session user: status 31"));
  api().failures().Clear(Op::kQuerySessionUser);
  api().failures().Fail(Op::kUserEndProcesses, base::Error::WithCode(31, "x"));
  EXPECT_THAT(up.Logout("alice"), HasErrorText("Logout user failed (end processes: status 31)"));
}

// Lookup ignores case; a missing account is a value of false, while a failing lookup is an error
// carrying the system status, so callers can tell the two apart.
TEST_F(UserPlatformTest, IsExistsTellsAMissingAccountFromAFailedLookup) {
  machine_.AddAccount("alice");
  UserPlatform up(api());
  EXPECT_EQ(*up.IsExists("ALICE"), true);
  auto missing = up.IsExists("nobody");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  api().failures().Fail(Op::kUserGetInfo, base::Error::WithCode(5, "x"));
  auto failed = up.IsExists("alice");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), 5);
}

TEST_F(UserPlatformTest, ModifyAppliesTheRecordInOrderAndPastAFullNameItCannotWrite) {
  machine_.AddAccount("alice", "Users");
  auto m = machine_.Load();
  m.accounts[0].full_name = "Alice";
  machine_.Store(m);
  UserPlatform up(api());
  // First pass: the empty DisplayName, "Disabled" and "administrator" are all applied to alice,
  // who starts in Users with a full name.
  UserCtx user = MakeUser("alice", "", "Disabled", "administrator");
  EXPECT_THAT(up.Modify(user), IsOk());
  EXPECT_EQ(machine_.Find("alice")->full_name, "") << "an empty DisplayName clears it";
  EXPECT_THAT(machine_.Members("Administrators"), ElementsAre("alice"));
  EXPECT_EQ(*up.GetEnabled("alice"), false);

  user.Privilege = "general";
  user.UserStatus = "Active";
  // A full name the system refuses is logged; a demoted, enabled user is still applied.
  api().failures().Fail(Op::kUserSetFullName, base::Error::WithCode(87, "x"));
  ScopedLogSink logged;
  EXPECT_THAT(up.Modify(user), IsOk());
  const std::string log = logged.Text();
  EXPECT_THAT(log, HasSubstr("SetDisplayName procNetUserSetInfo.Call failed, 87"));
  EXPECT_THAT(machine_.Members("Administrators"), IsEmpty());
  EXPECT_EQ(*up.GetEnabled("alice"), true);

  // A failing privilege change still stops the enabled state.
  api().failures().Clear(Op::kUserSetFullName);
  api().failures().Fail(Op::kLocalGroupDelMember, base::Error::WithCode(5, "x"));
  user.UserStatus = "Disabled";
  EXPECT_THAT(up.Modify(user), HasErrorText("unable to process. 5"));
  // Still enabled from the second pass: the "Disabled" status was never applied.
  EXPECT_EQ(*up.GetEnabled("alice"), true);
}

// alice has no display name, so the full-name operation is never called, while bob's is written. A
// second account whose name differs only in case is refused with the system status, and a password
// with an embedded NUL is refused with an encoding error.
TEST_F(UserPlatformTest, CreateSetsTheFullNameOnlyWhenGiven) {
  UserPlatform up(api());
  EXPECT_THAT(up.Create(MakeUser("alice", "", "", "general"), "pw"), IsOk());
  EXPECT_EQ(api().failures().Calls(Op::kUserSetFullName), 0);
  EXPECT_THAT(machine_.Members("Users"), ElementsAre("alice"));
  EXPECT_THAT(up.Create(MakeUser("bob", "Bob", "", "administrator"), "pw"), IsOk());
  EXPECT_EQ(machine_.Find("bob")->full_name, "Bob");
  EXPECT_THAT(machine_.Members("Administrators"), ElementsAre("bob"));
  EXPECT_THAT(up.Create(MakeUser("BOB"), "pw"),
              HasErrorText("Unable to process: status=2224 error=0"));
  // The length argument keeps the NUL byte inside the password; the C-string constructor would
  // stop at it.
  EXPECT_THAT(up.Create(MakeUser("carol"), std::string("p\0w", 3)),
              HasErrorText("Unable to encode password to UTF16: invalid argument"));
}

// Every bad name is refused by Create, Rename and SetEnabled, and each call on root names it as a
// system account; identical machine bytes and zero call counts show nothing was written.
TEST_F(UserPlatformTest, BadNamesAndSystemAccountsAreRefusedBeforeAnyChange) {
  machine_.AddAccount("alice");
  auto m = machine_.Load();
  m.accounts.push_back({"root", "", testing::kRegularFlags, true});
  machine_.Store(m);
  UserPlatform up(api());
  const std::string before = machine_.Bytes();

  for (std::string_view bad :
       {std::string_view(""), std::string_view("-rf"), std::string_view("a:b"),
        std::string_view("a,b"), std::string_view("a/b"), std::string_view("a\nb"),
        std::string_view(" alice"), std::string_view("alice "), std::string_view("a\0b", 3),
        std::string_view("abcdefghijklmnopqrstuvwxyz0123456")}) {
    EXPECT_TRUE(up.Create(MakeUser(std::string(bad)), "pw").failed()) << bad;
    EXPECT_TRUE(up.Rename("alice", bad).failed()) << bad;
    EXPECT_TRUE(up.SetEnabled(bad, false).failed()) << bad;
  }
  EXPECT_THAT(up.SetEnabled("root", false), HasErrorText("root is a system account"));
  EXPECT_THAT(up.Rename("root", "bob"), HasErrorText("root is a system account"));
  EXPECT_THAT(up.SetPrivilege("root", "general"), HasErrorText("root is a system account"));
  EXPECT_THAT(up.SetDisplayName("root", "x"), HasErrorText("root is a system account"));
  EXPECT_THAT(up.Remove(MakeUser("root")), HasErrorText("root is a system account"));
  EXPECT_THAT(up.Logout("root"), HasErrorText("root is a system account"));
  EXPECT_EQ(machine_.Bytes(), before);
  EXPECT_EQ(api().failures().Calls(Op::kUserAdd), 0);
  EXPECT_EQ(api().failures().Calls(Op::kUserSetName), 0);
  EXPECT_EQ(api().failures().Calls(Op::kUserSetFlags), 0);

  // A system account still exists, so a directory user cannot take its name.
  EXPECT_EQ(*up.IsExists("root"), true);
  // List leaves root out even though IsExists finds it.
  EXPECT_THAT(*up.List(), ElementsAre("alice"));
}

TEST_F(UserPlatformTest, ListFailureHasTheFetchText) {
  machine_.AddAccount("alice");
  machine_.AddAccount("bob");
  UserPlatform up(api());
  EXPECT_THAT(*up.List(), ElementsAre("alice", "bob"));
  api().failures().Fail(Op::kUserEnum, base::Error::WithCode(31, "x"));
  EXPECT_THAT(up.List(), HasErrorText("error fetching user entry"));
  // kUserEnum is still armed here, so GetPrivilege runs with both enumeration and local-group
  // lookups failing.
  api().failures().Fail(Op::kUserGetLocalGroups, base::Error::WithCode(31, "x"));
  EXPECT_THAT(up.GetPrivilege("alice"), HasErrorText("error fetching user entry"));
}

}  // namespace
}  // namespace orra::accounts
