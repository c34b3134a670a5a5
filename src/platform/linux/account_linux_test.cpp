/*
 * Exercises LinuxAccounts against a throw-away prefix: a temporary folder with its own passwd,
 * group, shadow and login.defs, a run/utmp file, and stub tools that only append their name and
 * arguments to a calls file. Each test makes a backend on that prefix, calls the account API, and
 * checks the statuses together with the recorded calls, the account files or the sessions found.
 * Write replaces a file and then sleeps past the backend's check interval, so a backend made
 * earlier sees the change on its next read. The session tests fork real processes that pause until
 * signalled, and reap them however the test ends.
 */
#include "platform/linux/account_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/temp_folder.h"

namespace orra::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Returns the whole file as bytes. A file that does not exist gives an empty string, so Calls() is
// "" until some stub has run.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces a file by rename, as shadow-utils do.
void replaceFile(const std::string& path, const std::string& text) {
  // Writing a sibling file and renaming it over the target means the file is replaced, not edited
  // in place, and a reader never sees it half written.
  std::ofstream(path + ".new", std::ios::binary) << text;
  std::filesystem::rename(path + ".new", path);
}

// A prefix with its own account files, and tools that only record how they were called.
class LinuxAccountsTest : public ::testing::Test {
 protected:
  // Builds the prefix's etc, tools and run folders. Only the tools listed here exist as stubs.
  LinuxAccountsTest() {
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(root_ + "/tools");
    std::filesystem::create_directories(root_ + "/run");
    for (const char* tool : {"useradd", "usermod", "userdel", "groupmod", "chpasswd"}) {
      const std::string path = root_ + "/tools/" + tool;
      // $* joins the arguments with single spaces, so an empty argument shows up as a double
      // space. For example, usermod given "-e", "" ends up as "-e  -- alice" in the calls file.
      std::ofstream(path) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << root_ << "/calls\n";
      // Without the execute bit the backend could not start the stub at all.
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // With UID_MIN 2000 and UID_MAX 3000, alice, bob and carol are regular accounts, while root
    // (0) and legacy (1500) are system accounts. alice's GECOS has further fields after her full
    // name, which full-name changes must keep.
    Write("passwd",
          "root:x:0:0:root:/root:/bin/bash\n"
          "alice:x:2001:2001:Alice Liddell,Room 7,555,,:/home/alice:/bin/bash\n"
          "legacy:x:1500:1500::/home/legacy:/bin/sh\n"
          "bob:x:2002:100::/home/bob:/bin/bash\n"
          "carol:x:2003:2003::/home/carol:/bin/bash\n");
    // There is no sudo group, so wheel has to serve as the administrators group. bob is not listed
    // in users, but gid 100 is his primary group.
    Write("group", "root:x:0:\nwheel:x:10:alice\nusers:x:100:carol\nalice:x:2001:\n");
    // The eighth field is the account expiry: alice's 1 lies in the past and makes her disabled,
    // while carol's 99999 lies in the future. bob's maximum password age of 90 makes his password
    // expire, unlike the 99999 of the others.
    Write("shadow",
          "root:*:20000:0:99999:7:::\n"
          "alice:!:20000:0:99999:7::1:\n"
          "legacy:!:20000:0:99999:7:::\n"
          "bob:!:20000:0:90:7:::\n"
          "carol:!:20000:0:99999:7::99999:\n");
    // The comment line and the mix of tabs and spaces check that login.defs is parsed leniently.
    Write("login.defs", "# comment\nUID_MIN\t\t 2000\nUID_MAX 3000\n");
  }
  // Another program's change; seen once the backend's check interval has passed.
  void Write(const std::string& name, const std::string& text) {
    replaceFile(root_ + "/etc/" + name, text);
    // Twice the interval, so the backend's next check comes after the change even if it checked
    // just before.
    std::this_thread::sleep_for(2 * LinuxAccounts::kChangeCheckInterval);
  }
  // Used to show that a refused call left every account file byte for byte the same.
  std::string Files() {
    std::string all;
    for (const char* f : {"passwd", "group", "shadow"}) all += readFile(root_ + "/etc/" + f);
    return all;
  }
  std::string Calls() { return readFile(root_ + "/calls"); }
  // Passing root_ as the prefix makes each tool get "--prefix <root_>"; tools_dir points at the
  // stubs.
  LinuxAccounts Make() { return LinuxAccounts(LinuxAccountsOptions{root_, root_ + "/tools"}); }

  // temp_ is declared before root_ and so is built first; root_ is initialised from its path, and
  // swapping the two would read a folder not yet made.
  base::testing::TempFolder temp_{"orra-acct"};
  const std::string root_ = temp_.path();
};

TEST_F(LinuxAccountsTest, ReadsTheFilesTheWayTheMappingSays) {
  LinuxAccounts accounts = Make();
  std::vector<std::string> names;
  ASSERT_EQ(accounts.UserEnum(&names), kStatusOk);
  // Regular range from login.defs, passwd order; root and the uid below UID_MIN are left out.
  EXPECT_THAT(names, ElementsAre("alice", "bob", "carol"));

  AccountInfo info;
  ASSERT_EQ(accounts.UserGetInfo("alice", &info), kStatusOk);
  EXPECT_EQ(info.full_name, "Alice Liddell");
  // alice comes out disabled because of her past expiry, and her password never ages because of
  // the 99999 maximum.
  EXPECT_EQ(info.flags, kFlagNormalAccount | kFlagDontExpirePasswd | kFlagAccountDisable);
  EXPECT_FALSE(info.system);
  ASSERT_EQ(accounts.UserGetInfo("bob", &info), kStatusOk);
  EXPECT_EQ(info.flags, kFlagNormalAccount) << "password ages, expiry unset";
  ASSERT_EQ(accounts.UserGetInfo("carol", &info), kStatusOk);
  EXPECT_EQ(info.flags & kFlagAccountDisable, 0u) << "expiry in the future";
  ASSERT_EQ(accounts.UserGetInfo("legacy", &info), kStatusOk);
  EXPECT_TRUE(info.system);
  ASSERT_EQ(accounts.UserGetInfo("root", &info), kStatusOk);
  EXPECT_TRUE(info.system);
  EXPECT_EQ(accounts.UserGetInfo("nobody", &info), kStatusUserNotFound);
  // The case-insensitive lookup still reports the spelling stored in passwd.
  ASSERT_EQ(accounts.UserGetInfo("ALICE", &info), kStatusOk) << "found in any letter case";
  EXPECT_EQ(info.name, "alice") << "under its own spelling";

  std::vector<std::string> groups;
  ASSERT_EQ(accounts.UserGetLocalGroups("alice", &groups), kStatusOk);
  EXPECT_THAT(groups, UnorderedElementsAre("alice", "wheel"));
  ASSERT_EQ(accounts.UserGetLocalGroups("bob", &groups), kStatusOk);
  EXPECT_THAT(groups, ElementsAre("users")) << "the primary group counts";

  std::string group;
  ASSERT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kAdministrators, &group), kStatusOk);
  // The order of preference is sudo, then wheel, then admin; this fixture only has wheel.
  EXPECT_EQ(group, "wheel") << "no sudo group here";
  ASSERT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kUsers, &group), kStatusOk);
  EXPECT_EQ(group, "users");
}

TEST_F(LinuxAccountsTest, AdministratorsGroupPrefersSudoAndCanBeMissing) {
  LinuxAccounts accounts = Make();
  std::string group;
  // The backend was made before this write, so the lookup also proves the new group file is read.
  Write("group", "admin:x:5:\nwheel:x:10:\nsudo:x:27:\n");
  ASSERT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kAdministrators, &group), kStatusOk);
  EXPECT_EQ(group, "sudo");
  Write("group", "admin:x:5:\n");
  ASSERT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kAdministrators, &group), kStatusOk);
  EXPECT_EQ(group, "admin");
  // With neither a preferred group nor "users" present, both lookups fail with GroupNotFound and
  // do not fall back to some other group.
  Write("group", "staff:x:50:\n");
  EXPECT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kAdministrators, &group),
            kStatusGroupNotFound);
  EXPECT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kUsers, &group), kStatusGroupNotFound);
}

TEST_F(LinuxAccountsTest, AChangeMadeByAnotherProgramIsSeenAfterTheCheckInterval) {
  LinuxAccounts accounts = Make();
  std::vector<std::string> names;
  ASSERT_EQ(accounts.UserEnum(&names), kStatusOk);
  Write("passwd", readFile(root_ + "/etc/passwd") + "dave:x:2004:2004::/home/dave:/bin/sh\n");
  ASSERT_EQ(accounts.UserEnum(&names), kStatusOk);
  EXPECT_THAT(names, ElementsAre("alice", "bob", "carol", "dave"));
  // Lowering UID_MIN to 1000 brings legacy (1500) into the list at its own place in passwd order,
  // which shows that login.defs is watched too.
  Write("login.defs", "UID_MIN 1000\nUID_MAX 3000\n");
  ASSERT_EQ(accounts.UserEnum(&names), kStatusOk);
  EXPECT_THAT(names, ElementsAre("alice", "legacy", "bob", "carol", "dave"));
}

TEST_F(LinuxAccountsTest, ToolsGetAnArgumentVectorWithThePrefix) {
  LinuxAccounts accounts = Make();
  // "BOB" is found as bob, and the tools are given "bob". Since there is no default/useradd, the
  // home base is /home, so /home/bob has the default form and moves; his primary group is users,
  // so no groupmod runs.
  EXPECT_EQ(accounts.UserSetName("BOB", "robert"), kStatusOk);
  EXPECT_EQ(accounts.UserSetFlags("alice", kFlagNormalAccount | kFlagDontExpirePasswd), kStatusOk);
  EXPECT_EQ(accounts.UserSetFlags("bob", kFlagNormalAccount | kFlagAccountDisable), kStatusOk);
  EXPECT_EQ(accounts.UserSetFullName("alice", "Alice L"), kStatusOk);
  // Only the part after the backslash reaches the tool.
  EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\bob"), kStatusOk);
  EXPECT_EQ(accounts.LocalGroupDelMember("wheel", "HOST\\alice"), kStatusOk);
  EXPECT_EQ(accounts.UserDel("carol"), kStatusOk);
  // An empty password adds the account with -M and runs nothing else.
  EXPECT_EQ(accounts.UserAdd("dave", ""), kStatusOk);
  const std::string p = "--prefix " + root_ + " ";
  // bob's home is of the default form and moves; his primary group is not his own.
  EXPECT_EQ(Calls(), "usermod " + p + "-l robert -d /home/robert -m -- bob\n" + "usermod " + p +
                         "-e  -- alice\n" +  // enabling clears the expiry
                         "usermod " + p + "-e 1 -- bob\n" + "usermod " + p +
                         "-c Alice L,Room 7,555,, -- alice\n" + "usermod " + p +
                         "-a -G wheel -- bob\n" + "usermod " + p + "-r -G wheel -- alice\n" +
                         "userdel " + p + "-- carol\n" + "useradd " + p + "-M -- dave\n");
}

// Every call here asks for a state that already holds: alice is in wheel, bob is in users through
// his primary group, the full name and flags are unchanged, and the target names exist. So the
// calls file must stay absent.
TEST_F(LinuxAccountsTest, ChangesAlreadyInEffectRunNothing) {
  LinuxAccounts accounts = Make();
  EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\alice"), kStatusMemberInAlias);
  EXPECT_EQ(accounts.LocalGroupAddMember("users", "HOST\\bob"), kStatusMemberInAlias);
  EXPECT_EQ(accounts.LocalGroupDelMember("wheel", "HOST\\bob"), kStatusMemberNotInAlias);
  EXPECT_EQ(accounts.UserSetFullName("alice", "Alice Liddell"), kStatusOk);
  EXPECT_EQ(accounts.UserSetFlags("bob", kFlagNormalAccount), kStatusOk);
  EXPECT_EQ(accounts.UserSetName("alice", "bob"), kStatusUserExists);
  // root is a system account, but its name still counts as taken.
  EXPECT_EQ(accounts.UserSetName("alice", "root"), kStatusUserExists);
  EXPECT_EQ(accounts.UserAdd("carol", "pw"), kStatusUserExists);
  EXPECT_EQ(Calls(), "");
}

TEST_F(LinuxAccountsTest, RefusalsRunNoToolAndChangeNoFile) {
  LinuxAccounts accounts = Make();
  const std::string before = Files();
  // The list covers an empty name, an option-like leading dash, the field separators ':' and ',',
  // a path, surrounding spaces, a newline, and a 33-character name (26 letters and 7 digits) that
  // is too long.
  for (std::string_view bad : {"", "-o", "a:b", "a,b", "../x", " bob", "bob ", "a\nb",
                               "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_EQ(accounts.UserAdd(bad, "pw"), kStatusBadUsername) << bad;
    EXPECT_EQ(accounts.UserSetName("bob", bad), kStatusBadUsername) << bad;
    EXPECT_EQ(accounts.UserDel(bad), kStatusBadUsername) << bad;
  }
  // The three-byte view holds an embedded NUL, which a C-string argument would cut short.
  EXPECT_EQ(accounts.UserAdd(std::string_view("x\0y", 3), "pw"), kStatusBadUsername);
  // Both root (uid 0) and legacy (1500, below UID_MIN) lie outside the regular range and are
  // refused before any tool runs.
  for (std::string_view system : {"root", "legacy"}) {
    EXPECT_EQ(accounts.UserDel(system), kStatusAccessDenied);
    EXPECT_EQ(accounts.UserSetName(system, "zed"), kStatusAccessDenied);
    EXPECT_EQ(accounts.UserSetFlags(system, kFlagAccountDisable), kStatusAccessDenied);
    EXPECT_EQ(accounts.UserSetFullName(system, "x"), kStatusAccessDenied);
    EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\" + std::string(system)),
              kStatusAccessDenied);
  }
  // Only the disabled state can change.
  EXPECT_EQ(accounts.UserSetFlags("bob", kFlagNormalAccount | 0x40), kStatusInvalidParameter);
  EXPECT_EQ(accounts.UserDel("nobody"), kStatusUserNotFound);
  EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\nobody"), kStatusNoSuchMember);
  EXPECT_EQ(accounts.LocalGroupAddMember("staff", "HOST\\bob"), kStatusGroupNotFound);
  // bob's gid 100 is the users group, and a user cannot leave their primary group.
  EXPECT_EQ(accounts.LocalGroupDelMember("users", "HOST\\bob"), kStatusAccessDenied)
      << "a primary group cannot be left";
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(Files(), before);
}

// Each case gives the argument usermod receives. Forbidden characters become spaces, runs of
// spaces collapse to one and the ends are trimmed: " x=y " becomes "x y" and "Ann,,Lee" becomes
// "Ann Lee". Non-ASCII bytes pass through unchanged.
TEST_F(LinuxAccountsTest, FullNamesAreWrittenAsTheFieldCanHoldThem) {
  const struct {
    std::string full_name, written;
  } cases[] = {
      {"Doe, John", "Doe John"},
      {"a:b", "a b"},
      {"a\nb\tc", "a b c"},
      {" x=y ", "x y"},
      {"Ann,,Lee", "Ann Lee"},
      {", x", "x"},
      {"Zo\xc3\xab Q", "Zo\xc3\xab Q"},
  };
  LinuxAccounts accounts = Make();
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(accounts.UserSetFullName("bob", c.full_name), kStatusOk) << c.full_name;
    // bob's GECOS has no further fields, so nothing follows the name here, unlike alice's.
    expected += "usermod --prefix " + root_ + " -c " + c.written + " -- bob\n";
  }
  EXPECT_EQ(Calls(), expected);
}

TEST_F(LinuxAccountsTest, AccountsThatDifferOnlyInCaseAreNeitherReadNorChanged) {
  // Bob (uid 2004) makes every spelling of bob ambiguous, so reads and changes alike fail with
  // DupName.
  Write("passwd", readFile(root_ + "/etc/passwd") + "Bob:x:2004:2004::/home/Bob:/bin/bash\n");
  LinuxAccounts accounts = Make();
  AccountInfo info;
  std::vector<std::string> groups;
  for (std::string_view name : {"bob", "Bob", "BOB"}) {
    EXPECT_EQ(accounts.UserGetInfo(name, &info), kStatusDupName) << name;
    EXPECT_EQ(accounts.UserGetLocalGroups(name, &groups), kStatusDupName) << name;
    EXPECT_EQ(accounts.UserSetFullName(name, "x"), kStatusDupName) << name;
    EXPECT_EQ(accounts.UserSetFlags(name, kFlagNormalAccount | kFlagAccountDisable), kStatusDupName)
        << name;
    EXPECT_EQ(accounts.UserSetName(name, "zed"), kStatusDupName) << name;
    EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\" + std::string(name)), kStatusDupName)
        << name;
  }
  // Adding, or renaming onto, a name that matches an existing one in any case is refused as
  // existing.
  EXPECT_EQ(accounts.UserAdd("BoB", ""), kStatusUserExists);
  EXPECT_EQ(accounts.UserSetName("carol", "bob"), kStatusUserExists);
  EXPECT_EQ(Calls(), "");
  // Only the ambiguous pair is blocked; other lookups by case still work.
  ASSERT_EQ(accounts.UserGetInfo("Carol", &info), kStatusOk) << "others are still found";
  EXPECT_EQ(info.name, "carol");
}

TEST_F(LinuxAccountsTest, ARenameTakesTheHomeFolderAndThePrivateGroupAlong) {
  // dora's home is not under the home base, and gid 2005 belongs to svc, not to a group named
  // dora. ed's group has his name and is his primary group.
  Write("passwd", readFile(root_ + "/etc/passwd") +
                      "dora:x:2005:2005::/srv/dora:/bin/sh\n"
                      "ed:x:2006:2006::/home/ed:/bin/sh\n");
  Write("group", readFile(root_ + "/etc/group") + "ed:x:2006:\nsvc:x:2005:\n");
  // replaceFile does not create folders, so the default folder has to exist first.
  std::filesystem::create_directories(root_ + "/etc/default");
  // Even with a trailing slash after HOME, a default-form home reads /home/<name> with a single
  // slash.
  Write("default/useradd", "# the default\nHOME=/home/\n");
  LinuxAccounts accounts = Make();
  EXPECT_EQ(accounts.UserSetName("alice", "alicia"), kStatusOk);
  EXPECT_EQ(accounts.UserSetName("dora", "dorothy"), kStatusOk);
  EXPECT_EQ(accounts.UserSetName("ed", "edward"), kStatusOk);
  const std::string p = "--prefix " + root_ + " ";
  // alice's group alice has gid 2001, her primary gid, so it is renamed along with her.
  EXPECT_EQ(Calls(), "usermod " + p + "-l alicia -d /home/alicia -m -- alice\n" + "groupmod " + p +
                         "-n alicia -- alice\n" +
                         // a home chosen by hand stays; dora has no group of her own
                         "usermod " + p + "-l dorothy -- dora\n" +
                         // ed's private group is his primary group
                         "usermod " + p + "-l edward -d /home/edward -m -- ed\n" + "groupmod " + p +
                         "-n edward -- ed\n");
}

TEST_F(LinuxAccountsTest, AFailingToolIsAFailureStatus) {
  // Writing over the existing stub keeps the execute bit it was given in the constructor.
  std::ofstream(root_ + "/tools/usermod") << "#!/bin/sh\necho 'usermod: boom' >&2\nexit 10\n";
  std::ofstream(root_ + "/tools/userdel") << "#!/bin/sh\nexit 6\n";
  LinuxAccounts accounts = Make();
  // usermod's exit 10 has no mapping and becomes a general failure, while userdel's exit 6 maps to
  // UserNotFound.
  EXPECT_EQ(accounts.UserSetName("bob", "robert"), kStatusGenFailure);
  EXPECT_EQ(accounts.UserDel("bob"), kStatusUserNotFound);
  // usermod refuses to rename a user who runs a process.
  std::ofstream(root_ + "/tools/usermod") << "#!/bin/sh\nexit 8\n";
  // Exit 8 from usermod maps to kStatusBusy.
  EXPECT_EQ(accounts.UserSetName("bob", "robert"), kStatusBusy);
}

// Session leaders that only wait to be signalled, listed in the prefix's utmp file. The
// "tester" account has this test's own uid, so its leader is ours to signal as any user.
TEST_F(LinuxAccountsTest, UtmpSessionsAreSignedOutWhileTheLeaderIsStillTheUsers) {
  // Giving tester the test's own uid lets the backend signal its leader without privileges.
  Write("passwd", readFile(root_ + "/etc/passwd") + "tester:x:" + std::to_string(getuid()) +
                      ":0::/home/tester:/bin/sh\n");
  // The child pauses forever until a signal ends it. A failed fork returns -1, which the ASSERT_GT
  // checks below catch.
  auto waiter = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    return pid;
  };
  const pid_t leader = waiter();
  const pid_t foreign = waiter();  // alice's pid once; now another user's process
  ASSERT_GT(leader, 0);
  ASSERT_GT(foreign, 0);
  // The destructor kills and reaps the children on every path out of the test, failed assertions
  // included.
  struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{{leader, foreign}};
  // Each record is appended as the raw utmpx bytes, in the same layout that utmp readers expect.
  auto writeRecord = [&](pid_t pid, const char* user, short type) {
    utmpx record{};
    record.ut_type = type;
    record.ut_pid = pid;
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::ofstream(root_ + "/run/utmp", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(&record), sizeof record);
  };
  // pid 1 and the DEAD_PROCESS record must both be skipped when sessions are listed.
  writeRecord(1, "tester", USER_PROCESS);  // never signalled
  writeRecord(leader + 100000, "bob", DEAD_PROCESS);
  writeRecord(leader, "tester", USER_PROCESS);
  writeRecord(foreign, "alice", USER_PROCESS);

  LinuxAccounts accounts = Make();
  std::vector<std::string> ids;
  ASSERT_EQ(accounts.EnumSessions(&ids), kStatusOk);
  // Session ids are the leaders' pids in decimal, in the order of the file.
  ASSERT_THAT(ids, ElementsAre(std::to_string(leader), std::to_string(foreign)))
      << "init's record and the dead one are no sessions";
  std::string user;
  ASSERT_EQ(accounts.QuerySessionUser(ids[0], &user), kStatusOk);
  EXPECT_EQ(user, "tester");
  EXPECT_EQ(accounts.LogoffSession(ids[0]), kStatusOk);
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  // The leader is already reaped, so only foreign is left for the Reaper to kill, and its pid is
  // not signalled a second time.
  reaper.pids = {foreign};
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
  // The record names alice (uid 2001), but the process runs under the test's uid, so the leader no
  // longer belongs to the session's user and is not signalled.
  EXPECT_EQ(accounts.LogoffSession(ids[1]), kStatusNotFound) << "not alice's process";
  EXPECT_EQ(waitpid(foreign, &status, WNOHANG), 0) << "so it still runs";
  EXPECT_EQ(accounts.LogoffSession("1"), kStatusNotFound) << "init is never signalled";
  // kill with -1 would reach every process the caller may signal, so this id must find no session.
  EXPECT_EQ(accounts.LogoffSession("-1"), kStatusNotFound);
}

// A missing run/utmp is an empty list, not an error, and any earlier contents of the output vector
// are cleared.
TEST_F(LinuxAccountsTest, NoUtmpFileMeansNoSessions) {
  LinuxAccounts accounts = Make();
  std::vector<std::string> ids = {"stale"};
  ASSERT_EQ(accounts.EnumSessions(&ids), kStatusOk);
  EXPECT_THAT(ids, IsEmpty());
}

}  // namespace
}  // namespace orra::platform
