// The account interface's contract, run on each backend: the simulated machine and the Linux
// account files under a throw-away prefix, changed by the real shadow-utils tools.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "accounts/testing/simulated_machine.h"
#include "accounts/user_platform.h"
#include "base/testing/error_matchers.h"
#include "base/testing/skip_outside_ci.h"
#include "base/testing/temp_folder.h"
#include "platform/account_api.h"

namespace orra::accounts {
namespace {

using ::orra::base::testing::HasErrorText;
using ::orra::base::testing::IsError;
using ::orra::base::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// A UserCtx with only Username set; every other field keeps its default.
UserCtx named(std::string name) {
  UserCtx user;
  user.Username = std::move(name);
  return user;
}

// What each parameterised run needs: the AccountApi that UserPlatform wraps, a byte dump to
// compare before and after, and a way to add a system account past UserPlatform.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual platform::AccountApi& api() = 0;
  // Every byte the backend keeps, to show that a refused call changed nothing.
  virtual std::string State() = 0;
  // An account outside the regular range.
  virtual void AddSystemAccount(const std::string& name) = 0;
};

class SimulatedBackend : public Backend {
 public:
  // Adds "root" so that the tests which treat root as a system account hold for this backend too,
  // as they do for the Linux files.
  SimulatedBackend() { AddSystemAccount("root"); }
  platform::AccountApi& api() override { return machine_.api(); }
  std::string State() override { return machine_.Bytes(); }
  // Load, append, store: the change goes through the machine file, so State shows it.
  void AddSystemAccount(const std::string& name) override {
    auto m = machine_.Load();
    m.accounts.push_back({name, "", testing::kRegularFlags, true});
    machine_.Store(m);
  }

 private:
  testing::SimulatedMachineFile machine_;
};

// The whole file, byte for byte, as one string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The ofstream temporary is destroyed at the end of its statement, so the file is written and
// closed before its permissions are set.
void writeFile(const std::string& path, const std::string& text, std::filesystem::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, perms);
}

// A small /etc of its own: root, daemon and nobody, the sudo and users groups.
class LinuxBackend : public Backend {
 public:
  // Why the tools cannot run here, or empty.
  static std::string Unavailable() {
    // Checks that the three tools are executable first and only then checks root, so the reason
    // returned names the first unmet need.
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/usermod", X_OK) != 0 ||
        ::access("/usr/sbin/userdel", X_OK) != 0) {
      return "shadow-utils (useradd, usermod, userdel) are not installed";
    }
    if (geteuid() != 0) return "shadow-utils refuse to change account files unless run as root";
    return "";
  }

  // Builds its own etc under the temporary prefix. shadow and gshadow are owner-only and the rest
  // are world-readable. login.defs puts regular ids in 1000..60000.
  LinuxBackend() {
    const std::string etc = prefix_ + "/etc";
    std::filesystem::create_directory(etc);
    using std::filesystem::perms;
    const perms world =
        perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    writeFile(etc + "/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
              world);
    writeFile(etc + "/group",
              "root:x:0:\ndaemon:x:1:\nsudo:x:27:\nusers:x:100:\nnogroup:x:65534:\n", world);
    writeFile(etc + "/shadow",
              "root:*:20000:0:99999:7:::\ndaemon:*:20000:0:99999:7:::\n"
              "nobody:*:20000:0:99999:7:::\n",
              perms::owner_read | perms::owner_write);
    writeFile(etc + "/gshadow", "root:*::\ndaemon:*::\nsudo:*::\nusers:*::\nnogroup:*::\n",
              perms::owner_read | perms::owner_write);
    writeFile(etc + "/login.defs",
              "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\nUSERGROUPS_ENAB yes\n",
              world);
    // The backend is opened only after every file it reads exists.
    accounts_ = platform::OpenAccountBackend("linux:" + prefix_).value();
  }
  // Releases the backend before the temporary folder is removed.
  ~LinuxBackend() override { accounts_.reset(); }

  const std::string& prefix() const { return prefix_; }
  platform::AccountApi& api() override { return *accounts_; }
  // Concatenates the four account files; login.defs is left out because no call is expected to
  // change it.
  std::string State() override {
    std::string all;
    for (const char* file : {"passwd", "group", "shadow", "gshadow"}) {
      all += readFile(prefix_ + "/etc/" + file);
    }
    return all;
  }
  // Uid and gid 999 lie below the UID_MIN of 1000 written above, which places the account outside
  // the regular range.
  void AddSystemAccount(const std::string& name) override {
    std::ofstream(prefix_ + "/etc/passwd", std::ios::app)
        << name << ":x:999:999::/var/lib/" << name << ":/usr/sbin/nologin\n";
    std::ofstream(prefix_ + "/etc/shadow", std::ios::app) << name << ":*:20000:0:99999:7:::\n";
  }

 private:
  // folder_ is declared before prefix_, so the folder exists before prefix_ is initialised from
  // its path.
  base::testing::TempFolder folder_{"orra-linux-accounts"};
  const std::string prefix_ = folder_.path();
  std::unique_ptr<platform::AccountApi> accounts_;
};

// name labels the test and its printout, make builds a fresh backend for each test, and
// unavailable returns a reason to skip, or empty.
struct BackendParam {
  std::string name;
  std::function<std::unique_ptr<Backend>()> make;
  std::function<std::string()> unavailable;
};

// Lets gtest print the parameter as its name alone.
void PrintTo(const BackendParam& param, std::ostream* os) { *os << param.name; }

class AccountContractTest : public ::testing::TestWithParam<BackendParam> {
 protected:
  void SetUp() override {
    // An unavailable backend skips the test (outside CI). Each test gets its own backend and a
    // UserPlatform over that backend's api.
    if (std::string why = GetParam().unavailable(); !why.empty()) ORRA_SKIP_OUTSIDE_CI(why);
    backend_ = GetParam().make();
    up_ = std::make_unique<UserPlatform>(backend_->api());
  }

  // A failing ASSERT here returns only from this helper; the calling test goes on running.
  void CreateUser(const std::string& name, const std::string& display = "",
                  const std::string& privilege = "general") {
    UserCtx user;
    user.Username = name;
    user.DisplayName = display;
    user.Privilege = privilege;
    ASSERT_THAT(up_->Create(user, "secret-pw"), IsOk()) << name;
  }

  std::unique_ptr<Backend> backend_;
  std::unique_ptr<UserPlatform> up_;
};

// Accounts are listed in the order alice, bob, and creating an existing name again fails with
// status 2224.
TEST_P(AccountContractTest, CreatedAccountsAreListedWithTheirState) {
  CreateUser("alice", "Alice Liddell", "administrator");
  CreateUser("bob");
  EXPECT_THAT(*up_->List(), ElementsAre("alice", "bob"));
  EXPECT_EQ(*up_->IsExists("alice"), true);
  EXPECT_EQ(*up_->IsExists("carol"), false);
  EXPECT_EQ(*up_->GetDisplayName("alice"), "Alice Liddell");
  EXPECT_EQ(*up_->GetDisplayName("bob"), "");
  EXPECT_EQ(*up_->GetPrivilege("alice"), "administrator");
  // The administrator privilege also puts the user in the admin group.
  EXPECT_EQ(*up_->IsUserInAdminGroup("alice"), true);
  EXPECT_EQ(*up_->GetPrivilege("bob"), "general");
  EXPECT_EQ(*up_->GetEnabled("alice"), true);
  EXPECT_THAT(up_->Create(named("bob"), "pw"),
              HasErrorText("Unable to process: status=2224 error=0"));
}

TEST_P(AccountContractTest, PrivilegeAndEnabledStateChangeAndRepeatHarmlessly) {
  CreateUser("alice");
  // The second round sets the same values again and must still succeed and read back unchanged.
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(up_->SetPrivilege("alice", "administrator"), IsOk());
    EXPECT_EQ(*up_->GetPrivilege("alice"), "administrator");
    EXPECT_THAT(up_->SetEnabled("alice", false), IsOk());
    EXPECT_EQ(*up_->GetEnabled("alice"), false);
  }
  // sudo is an administrator who gives a password to elevate: the sudo group's own rule.
  EXPECT_THAT(up_->SetPrivilege("alice", "sudo"), IsOk());
  EXPECT_EQ(*up_->GetPrivilege("alice"), "administrator");
  // local_admin reads back as "general".
  EXPECT_THAT(up_->SetPrivilege("alice", "local_admin"), IsOk());
  EXPECT_EQ(*up_->GetPrivilege("alice"), "general");
  EXPECT_THAT(up_->SetEnabled("alice", true), IsOk());
  EXPECT_EQ(*up_->GetEnabled("alice"), true);
}

// An empty DisplayName in Modify clears the name. UserStatus is compared case-sensitively: only
// "Disabled" disables, and "disabled" enables.
TEST_P(AccountContractTest, ModifyAppliesNameThenPrivilegeThenEnabled) {
  CreateUser("alice", "Alice");
  UserCtx user;
  user.Username = "alice";
  user.UserStatus = "Disabled";
  user.Privilege = "administrator";
  EXPECT_THAT(up_->Modify(user), IsOk());
  EXPECT_EQ(*up_->GetDisplayName("alice"), "");
  EXPECT_EQ(*up_->GetPrivilege("alice"), "administrator");
  EXPECT_EQ(*up_->GetEnabled("alice"), false);
  user.UserStatus = "disabled";  // not "Disabled": enabled
  user.DisplayName = "Alice L.";
  EXPECT_THAT(up_->Modify(user), IsOk());
  EXPECT_EQ(*up_->GetEnabled("alice"), true);
  EXPECT_EQ(*up_->GetDisplayName("alice"), "Alice L.");
}

// Worked case: bob-1 is taken, so the old bob moves aside to bob-2 and alice takes "bob" with her
// display name.
TEST_P(AccountContractTest, ForceRenameMovesTheOtherAccountAside) {
  CreateUser("alice", "Alice");
  CreateUser("bob", "Bob");
  CreateUser("bob-1");
  EXPECT_THAT(up_->Rename("alice", "bob"), IsError(ErrUserAlreadyExistsWhileRename()));
  EXPECT_THAT(up_->ForceRename("alice", "bob", "%s-%d", 999), IsOk());
  EXPECT_EQ(*up_->GetDisplayName("bob"), "Alice");
  EXPECT_EQ(*up_->GetDisplayName("bob-2"), "Bob");
  EXPECT_EQ(*up_->IsExists("alice"), false);
  EXPECT_EQ(*up_->IsExists("bob-1"), true);
}

TEST_P(AccountContractTest, RemoveDeletesTheAccount) {
  CreateUser("alice");
  EXPECT_THAT(up_->Remove(named("alice")), IsOk());
  EXPECT_EQ(*up_->IsExists("alice"), false);
  // Removing an account that is already gone fails with 2221.
  EXPECT_THAT(up_->Remove(named("alice")), HasErrorText("Unable to process. 2221"));
}

// The bad names cover empty, a leading dash, a colon, a comma, a slash, a leading or trailing
// space, a tab, and 33 characters. Each one must fail for both Create and Rename.
TEST_P(AccountContractTest, RefusalsChangeNothing) {
  CreateUser("alice");
  backend_->AddSystemAccount("svc");
  const std::string before = backend_->State();
  for (std::string_view bad : {"", "-o", "a:b", "a,b", "a/b", " a", "a ", "tab\there",
                               "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_TRUE(up_->Create(named(std::string(bad)), "pw").failed()) << bad;
    EXPECT_TRUE(up_->Rename("alice", bad).failed()) << bad;
  }
  // A name with an embedded NUL, given as 4 bytes so the NUL is kept.
  EXPECT_TRUE(up_->Create(named(std::string("nul\0", 4)), "pw").failed());
  // Every change to root and svc must be refused with the same text, including Logout.
  for (const char* system : {"root", "svc"}) {
    const std::string text = std::string(system) + " is a system account";
    EXPECT_THAT(up_->SetEnabled(system, false), HasErrorText(text));
    EXPECT_THAT(up_->SetPrivilege(system, "general"), HasErrorText(text));
    EXPECT_THAT(up_->SetDisplayName(system, "x"), HasErrorText(text));
    EXPECT_THAT(up_->Rename(system, "carol"), HasErrorText(text));
    EXPECT_THAT(up_->Remove(named(system)), HasErrorText(text));
    EXPECT_THAT(up_->Logout(system), HasErrorText(text));
    EXPECT_EQ(*up_->IsExists(system), true) << "a directory user may not take its name";
  }
  // Taking a system account's name is refused without moving it aside.
  EXPECT_THAT(up_->ForceRename("alice", "svc", "%s-%d", 999),
              HasErrorText("svc is a system account"));
  // Every refusal above must leave the backend's bytes exactly as they were.
  EXPECT_EQ(backend_->State(), before);
  // svc is kept out of the listing even though it exists.
  EXPECT_THAT(*up_->List(), Not(Contains("svc")));
}

TEST_P(AccountContractTest, LogoutWithoutSessionSignsNobodyOut) {
  CreateUser("alice");
  // Logging out a user who has no session fails with ErrUserAlreadyLoggedOut.
  EXPECT_THAT(up_->Logout("alice"), IsError(ErrUserAlreadyLoggedOut()));
}

// The simulated backend is never unavailable, while the Linux backend uses Unavailable. Test names
// carry the backend's name.
INSTANTIATE_TEST_SUITE_P(
    Backends, AccountContractTest,
    ::testing::Values(BackendParam{"Simulated", [] { return std::make_unique<SimulatedBackend>(); },
                                   [] { return std::string(); }},
                      BackendParam{"Linux", [] { return std::make_unique<LinuxBackend>(); },
                                   &LinuxBackend::Unavailable}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orra::accounts
