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

namespace orra::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces a file by rename, as shadow-utils do.
void replaceFile(const std::string& path, const std::string& text) {
  std::ofstream(path + ".new", std::ios::binary) << text;
  std::filesystem::rename(path + ".new", path);
}

// A prefix with its own account files, and tools that only record how they were called.
class LinuxAccountsTest : public ::testing::Test {
 protected:
  LinuxAccountsTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orra-acct-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(root_ + "/tools");
    std::filesystem::create_directories(root_ + "/run");
    for (const char* tool : {"useradd", "usermod", "userdel", "chpasswd"}) {
      const std::string path = root_ + "/tools/" + tool;
      std::ofstream(path) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << root_ << "/calls\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    Write("passwd",
          "root:x:0:0:root:/root:/bin/bash\n"
          "alice:x:2001:2001:Alice Liddell,Room 7,555,,:/home/alice:/bin/bash\n"
          "legacy:x:1500:1500::/home/legacy:/bin/sh\n"
          "bob:x:2002:100::/home/bob:/bin/bash\n"
          "carol:x:2003:2003::/home/carol:/bin/bash\n");
    Write("group", "root:x:0:\nwheel:x:10:alice\nusers:x:100:carol\nalice:x:2001:\n");
    Write("shadow",
          "root:*:20000:0:99999:7:::\n"
          "alice:!:20000:0:99999:7::1:\n"
          "legacy:!:20000:0:99999:7:::\n"
          "bob:!:20000:0:90:7:::\n"
          "carol:!:20000:0:99999:7::99999:\n");
    Write("login.defs", "# comment\nUID_MIN\t\t 2000\nUID_MAX 3000\n");
  }
  ~LinuxAccountsTest() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Another program's change; seen once the backend's check interval has passed.
  void Write(const std::string& name, const std::string& text) {
    replaceFile(root_ + "/etc/" + name, text);
    std::this_thread::sleep_for(2 * LinuxAccounts::kChangeCheckInterval);
  }
  std::string Files() {
    std::string all;
    for (const char* f : {"passwd", "group", "shadow"}) all += readFile(root_ + "/etc/" + f);
    return all;
  }
  std::string Calls() { return readFile(root_ + "/calls"); }
  LinuxAccounts Make() { return LinuxAccounts(LinuxAccountsOptions{root_, root_ + "/tools"}); }

  std::string root_;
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
  EXPECT_EQ(accounts.UserGetInfo("ALICE", &info), kStatusUserNotFound) << "Linux names are exact";

  std::vector<std::string> groups;
  ASSERT_EQ(accounts.UserGetLocalGroups("alice", &groups), kStatusOk);
  EXPECT_THAT(groups, UnorderedElementsAre("alice", "wheel"));
  ASSERT_EQ(accounts.UserGetLocalGroups("bob", &groups), kStatusOk);
  EXPECT_THAT(groups, ElementsAre("users")) << "the primary group counts";

  std::string group;
  ASSERT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kAdministrators, &group), kStatusOk);
  EXPECT_EQ(group, "wheel") << "no sudo group here";
  ASSERT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kUsers, &group), kStatusOk);
  EXPECT_EQ(group, "users");
}

TEST_F(LinuxAccountsTest, AdministratorsGroupPrefersSudoAndCanBeMissing) {
  LinuxAccounts accounts = Make();
  std::string group;
  Write("group", "admin:x:5:\nwheel:x:10:\nsudo:x:27:\n");
  ASSERT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kAdministrators, &group), kStatusOk);
  EXPECT_EQ(group, "sudo");
  Write("group", "admin:x:5:\n");
  ASSERT_EQ(accounts.LookupWellKnownGroup(WellKnownGroup::kAdministrators, &group), kStatusOk);
  EXPECT_EQ(group, "admin");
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
  Write("login.defs", "UID_MIN 1000\nUID_MAX 3000\n");
  ASSERT_EQ(accounts.UserEnum(&names), kStatusOk);
  EXPECT_THAT(names, ElementsAre("alice", "legacy", "bob", "carol", "dave"));
}

TEST_F(LinuxAccountsTest, ToolsGetAnArgumentVectorWithThePrefix) {
  LinuxAccounts accounts = Make();
  EXPECT_EQ(accounts.UserSetName("bob", "robert"), kStatusOk);
  EXPECT_EQ(accounts.UserSetFlags("alice", kFlagNormalAccount | kFlagDontExpirePasswd), kStatusOk);
  EXPECT_EQ(accounts.UserSetFlags("bob", kFlagNormalAccount | kFlagAccountDisable), kStatusOk);
  EXPECT_EQ(accounts.UserSetFullName("alice", "Alice L"), kStatusOk);
  EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\bob"), kStatusOk);
  EXPECT_EQ(accounts.LocalGroupDelMember("wheel", "HOST\\alice"), kStatusOk);
  EXPECT_EQ(accounts.UserDel("carol"), kStatusOk);
  EXPECT_EQ(accounts.UserAdd("dave", ""), kStatusOk);
  const std::string p = "--prefix " + root_ + " ";
  EXPECT_EQ(Calls(), "usermod " + p + "-l robert -- bob\n" + "usermod " + p +
                         "-e  -- alice\n" +  // enabling clears the expiry
                         "usermod " + p + "-e 1 -- bob\n" + "usermod " + p +
                         "-c Alice L,Room 7,555,, -- alice\n" + "usermod " + p +
                         "-a -G wheel -- bob\n" + "usermod " + p + "-r -G wheel -- alice\n" +
                         "userdel " + p + "-- carol\n" + "useradd " + p + "-M -- dave\n");
}

TEST_F(LinuxAccountsTest, ChangesAlreadyInEffectRunNothing) {
  LinuxAccounts accounts = Make();
  EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\alice"), kStatusMemberInAlias);
  EXPECT_EQ(accounts.LocalGroupAddMember("users", "HOST\\bob"), kStatusMemberInAlias);
  EXPECT_EQ(accounts.LocalGroupDelMember("wheel", "HOST\\bob"), kStatusMemberNotInAlias);
  EXPECT_EQ(accounts.UserSetFullName("alice", "Alice Liddell"), kStatusOk);
  EXPECT_EQ(accounts.UserSetFlags("bob", kFlagNormalAccount), kStatusOk);
  EXPECT_EQ(accounts.UserSetName("alice", "bob"), kStatusUserExists);
  EXPECT_EQ(accounts.UserSetName("alice", "root"), kStatusUserExists);
  EXPECT_EQ(accounts.UserAdd("carol", "pw"), kStatusUserExists);
  EXPECT_EQ(Calls(), "");
}

TEST_F(LinuxAccountsTest, RefusalsRunNoToolAndChangeNoFile) {
  LinuxAccounts accounts = Make();
  const std::string before = Files();
  for (std::string_view bad : {"", "-o", "a:b", "a,b", "../x", " bob", "bob ", "a\nb",
                               "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_EQ(accounts.UserAdd(bad, "pw"), kStatusBadUsername) << bad;
    EXPECT_EQ(accounts.UserSetName("bob", bad), kStatusBadUsername) << bad;
    EXPECT_EQ(accounts.UserDel(bad), kStatusBadUsername) << bad;
  }
  EXPECT_EQ(accounts.UserAdd(std::string_view("x\0y", 3), "pw"), kStatusBadUsername);
  for (std::string_view system : {"root", "legacy"}) {
    EXPECT_EQ(accounts.UserDel(system), kStatusAccessDenied);
    EXPECT_EQ(accounts.UserSetName(system, "zed"), kStatusAccessDenied);
    EXPECT_EQ(accounts.UserSetFlags(system, kFlagAccountDisable), kStatusAccessDenied);
    EXPECT_EQ(accounts.UserSetFullName(system, "x"), kStatusAccessDenied);
    EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\" + std::string(system)),
              kStatusAccessDenied);
  }
  // Full names that would break the GECOS field.
  EXPECT_EQ(accounts.UserSetFullName("bob", "Doe, John"), kStatusInvalidParameter);
  EXPECT_EQ(accounts.UserSetFullName("bob", "a:b"), kStatusInvalidParameter);
  EXPECT_EQ(accounts.UserSetFullName("bob", "a\nb"), kStatusInvalidParameter);
  // Only the disabled state can change.
  EXPECT_EQ(accounts.UserSetFlags("bob", kFlagNormalAccount | 0x40), kStatusInvalidParameter);
  EXPECT_EQ(accounts.UserDel("nobody"), kStatusUserNotFound);
  EXPECT_EQ(accounts.LocalGroupAddMember("wheel", "HOST\\nobody"), kStatusNoSuchMember);
  EXPECT_EQ(accounts.LocalGroupAddMember("staff", "HOST\\bob"), kStatusGroupNotFound);
  EXPECT_EQ(accounts.LocalGroupDelMember("users", "HOST\\bob"), kStatusAccessDenied)
      << "a primary group cannot be left";
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(Files(), before);
}

TEST_F(LinuxAccountsTest, AFailingToolIsAFailureStatus) {
  std::ofstream(root_ + "/tools/usermod") << "#!/bin/sh\necho 'usermod: boom' >&2\nexit 10\n";
  std::ofstream(root_ + "/tools/userdel") << "#!/bin/sh\nexit 6\n";
  LinuxAccounts accounts = Make();
  EXPECT_EQ(accounts.UserSetName("bob", "robert"), kStatusGenFailure);
  EXPECT_EQ(accounts.UserDel("bob"), kStatusUserNotFound);
}

// A session leader that only waits to be signalled, listed in the prefix's utmp file.
TEST_F(LinuxAccountsTest, UtmpSessionsAreSignedOutWithSighup) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  auto writeRecord = [&](pid_t pid, const char* user, short type) {
    utmpx record{};
    record.ut_type = type;
    record.ut_pid = pid;
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::ofstream(root_ + "/run/utmp", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(&record), sizeof record);
  };
  writeRecord(1, "alice", USER_PROCESS);  // never signalled
  writeRecord(child + 100000, "bob", DEAD_PROCESS);
  writeRecord(child, "alice", USER_PROCESS);

  LinuxAccounts accounts = Make();
  std::vector<std::string> ids;
  ASSERT_EQ(accounts.EnumSessions(&ids), kStatusOk);
  ASSERT_THAT(ids, ElementsAre(std::to_string(child)));
  std::string user;
  ASSERT_EQ(accounts.QuerySessionUser(ids[0], &user), kStatusOk);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(accounts.LogoffSession(ids[0]), kStatusOk);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
  EXPECT_EQ(accounts.LogoffSession("1"), kStatusNotFound) << "init is never signalled";
  EXPECT_EQ(accounts.LogoffSession("-1"), kStatusNotFound);
}

TEST_F(LinuxAccountsTest, NoUtmpFileMeansNoSessions) {
  LinuxAccounts accounts = Make();
  std::vector<std::string> ids = {"stale"};
  ASSERT_EQ(accounts.EnumSessions(&ids), kStatusOk);
  EXPECT_THAT(ids, IsEmpty());
}

}  // namespace
}  // namespace orra::platform
