// Directory sync against the crash it must survive: the process applying one large "user"
// answer is killed (SIGKILL) in the middle, a fresh process applies the same answer again, and
// both databases and the local accounts end as the directory says.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "accounts/user_platform.h"
#include "directory/sync_engine.h"
#include "directory/testing/sync_fakes.h"
#include "log/logger.h"
#include "platform/fake/simulated_accounts.h"
#include "vault/protector.h"

namespace orra::e2e {
namespace {

using cloud::protocol::UserInfo;

constexpr int kUsers = 10000;
// The simulated backend reads its whole file on every operation: a few hundred accounts keep
// the test short and the apply long enough to be interrupted.
constexpr int kWithAccounts = 300;
constexpr uint32_t kRegular = 0x10201;

using directory::testing::FreeLock;
using directory::testing::NoWaiters;

UserInfo Directory(int i, int64_t version) {
  const std::string n = std::to_string(i);
  return {"user-" + n, "name" + n, "Display " + n + " v" + std::to_string(version),
          "pbkdf2",    "{}",       "verifier-" + n,
          "salt-" + n, "Active",   1000 + i,
          100,         "",         "general",
          version,     true};
}

// The agent's databases and the simulated machine in one folder, opened afresh by each process.
struct Machine {
  explicit Machine(const std::string& dir)
      : dir(dir), api(dir + "/machine.json"), accounts((Open(), api)) {}

  bool Open() {
    std::string bytes(32, '\x5a');
    EXPECT_TRUE(key.Set(bytes).ok());
    std::filesystem::create_directories(dir + "/data");
    EXPECT_TRUE(random.InitWithPath(dir + "/random.db").ok());
    EXPECT_TRUE(verifier->InitWithPath(key, dir + "/data/verifier.db").ok());
    EXPECT_TRUE(activity.InitWithPath(dir + "/activity.db").ok());
    return true;
  }

  void Apply(const std::vector<UserInfo>& answer) {
    FreeLock lock;
    NoWaiters login;
    directory::DbUserStore store(random, [this] { return verifier; });
    activity::ActivityCache cache(activity, "ORRA-PC");
    directory::BatchedActivityRecorder recorder(cache);
    directory::SyncEngine engine({accounts, lock, store, recorder, login,
                                  [](const cloud::protocol::GetUsers&) { return base::Error(); }});
    auto stored = store.ListUsers();
    ASSERT_TRUE(stored.has_value());
    engine.syncUsers(*stored, {}, {}, answer, "ID");
  }

  // Stored versions, one entry per distinct version with its count.
  std::map<int64_t, int> VerifierVersions() {
    std::map<int64_t, int> versions;
    auto rows = verifier->ListUsers();
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    if (rows) {
      for (const auto& row : *rows) ++versions[row.Version];
    }
    return versions;
  }
  std::map<std::string, int> RandomNames() {
    std::map<std::string, int> names;
    auto rows = random.ListUsers();
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    if (rows) {
      for (const auto& row : *rows) ++names[row.FullName.substr(row.FullName.rfind(' ') + 1)];
    }
    return names;
  }
  int EnabledAccounts() {
    auto machine = api.Load();
    EXPECT_TRUE(machine.has_value());
    int enabled = 0;
    for (const auto& a : machine->accounts)
      enabled += (a.flags & platform::kFlagAccountDisable) == 0;
    return enabled;
  }

  std::string dir;
  vault::Protector key;
  vault::db::randomDb random;
  std::shared_ptr<vault::db::verifierDb> verifier = std::make_shared<vault::db::verifierDb>();
  vault::db::activityDb activity;
  platform::fake::SimulatedAccounts api;
  accounts::UserPlatform accounts;
};

TEST(DirectorySyncCrashTest, AnAnswerKilledMidwayIsAppliedWholeTheNextTime) {
  char tmpl[] = "/tmp/orra-sync-crash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // 10,000 lines per pass would drown the test's output: the log goes to a file.
  log::ResetLogPathAndLogLevel(dir + "/service.log", dir + "/component.debug");

  // Before: version 1 of every user stored, 5,000 local accounts, all disabled.
  std::vector<UserInfo> old_answer, answer;
  for (int i = 0; i < kUsers; ++i) {
    old_answer.push_back(Directory(i, 1));
    answer.push_back(Directory(i, 3));
  }
  {
    auto machine = platform::fake::SimulatedMachine::WithBuiltinGroups();
    for (int i = 0; i < kWithAccounts; ++i) {
      machine.accounts.push_back(
          {"name" + std::to_string(i), "", kRegular | platform::kFlagAccountDisable, false});
    }
    ASSERT_TRUE(platform::fake::SimulatedAccounts(dir + "/machine.json").Store(machine).ok());
    for (auto& u : old_answer) u.userStatus = "Disabled";
    Machine first(dir);
    first.Apply(old_answer);
    ASSERT_EQ(first.VerifierVersions(), (std::map<int64_t, int>{{1, kUsers}}));
    ASSERT_EQ(first.EnabledAccounts(), 0);
  }

  // The applying process dies once it has changed some accounts, inside its transaction.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Machine m(dir);
    m.Apply(answer);
    _exit(0);
  }
  {
    platform::fake::SimulatedAccounts watch(dir + "/machine.json");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int enabled = 0;
    while (enabled < 20 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (auto m = watch.Load()) {
        enabled = 0;
        for (const auto& a : m->accounts) enabled += (a.flags & platform::kFlagAccountDisable) == 0;
      }
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the answer was applied before it could be interrupted";
    ASSERT_GE(enabled, 20);
    ASSERT_LT(enabled, kWithAccounts);
  }

  // After the crash: each database holds the old answer or the new one whole, never a mix.
  {
    Machine after(dir);
    auto versions = after.VerifierVersions();
    EXPECT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions.begin()->second, kUsers);
    auto names = after.RandomNames();
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->second, kUsers);

    // The same answer again, in a fresh process.
    after.Apply(answer);
    EXPECT_EQ(after.VerifierVersions(), (std::map<int64_t, int>{{3, kUsers}}));
    EXPECT_EQ(after.RandomNames(), (std::map<std::string, int>{{"v3", kUsers}}));
    EXPECT_EQ(after.EnabledAccounts(), kWithAccounts);
    auto row = after.verifier->GetByUserID("user-4999");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->SrpVerifier, "verifier-4999");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orra::e2e
