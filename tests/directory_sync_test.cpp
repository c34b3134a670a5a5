// Directory sync against the crash it must survive: the process applying one large "user"
// answer is killed (SIGKILL) in the middle, a fresh process applies the same answer again, and
// both databases and the local accounts end as the directory says. Once with the sync engine
// in a forked process, once with the agent itself answered by the simulator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "accounts/user_platform.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "crypto/encoding.h"
#include "directory/sync_engine.h"
#include "directory/testing/sync_fakes.h"
#include "harness.h"
#include "log/logger.h"
#include "platform/file_lock.h"
#include "platform/simulated/simulated_accounts.h"
#include "vault/protector.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

using cloud::protocol::UserInfo;

constexpr int kUsers = 10000;
// A few hundred accounts keep the test short; the apply is long enough to be interrupted.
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
    directory::SyncEngine engine({accounts,
                                  lock,
                                  store,
                                  recorder,
                                  login,
                                  [](const cloud::protocol::GetUsers&) { return base::Error(); },
                                  {}});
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
  platform::SimulatedAccounts api;
  accounts::UserPlatform accounts;
};

TEST(DirectorySyncCrashTest, AnAnswerKilledMidwayIsAppliedWholeTheNextTime) {
  const base::testing::TempFolder folder("orra-sync-crash");
  const std::string dir = folder.path();
  // 10,000 lines per pass would drown the test's output: the log goes to a file.
  log::ResetLogPathAndLogLevel(dir + "/service.log", dir + "/component.debug");

  // Before: version 1 of every user stored, 5,000 local accounts, all disabled.
  std::vector<UserInfo> old_answer, answer;
  for (int i = 0; i < kUsers; ++i) {
    old_answer.push_back(Directory(i, 1));
    answer.push_back(Directory(i, 3));
  }
  {
    auto machine = platform::SimulatedMachine::WithBuiltinGroups();
    for (int i = 0; i < kWithAccounts; ++i) {
      machine.accounts.push_back(
          {"name" + std::to_string(i), "", kRegular | platform::kFlagAccountDisable, false});
    }
    ASSERT_TRUE(platform::SimulatedAccounts(dir + "/machine.json").Store(machine).ok());
    for (auto& u : old_answer) u.userStatus = "Disabled";
    Machine first(dir);
    first.Apply(old_answer);
    ASSERT_EQ(first.VerifierVersions(), (std::map<int64_t, int>{{1, kUsers}}));
    ASSERT_EQ(first.EnabledAccounts(), 0);
  }

  // The applying process dies once it has changed some accounts, before its rows are written.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Machine m(dir);
    m.Apply(answer);
    _exit(0);
  }
  {
    platform::SimulatedAccounts watch(dir + "/machine.json");
    int enabled = 0;
    base::testing::Eventually(
        [&] {
          if (auto m = watch.Load()) {
            enabled = 0;
            for (const auto& a : m->accounts) {
              enabled += (a.flags & platform::kFlagAccountDisable) == 0;
            }
          }
          return enabled >= 20;
        },
        std::chrono::minutes(5));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the answer was applied before it could be interrupted";
    // The account work runs before the rows are written: the kill lands while accounts are
    // being changed or after, before the rows are written.
    ASSERT_GE(enabled, 20);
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
}

// The agent, approved, asks the simulator for its 10,000 local accounts by name and is killed
// while it applies the answer. To kill it in the middle for certain, the test takes the accounts'
// file lock once some accounts have changed: the agent then waits before it writes any row.
class AgentSyncCrashTest : public ::testing::Test {
 protected:
  static constexpr int kDirectoryUsers = 10000;
  static constexpr const char* kTenant = "tenant-demo";

  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    // This process's own database readers log too: into the fixture's folder.
    log::ResetLogPathAndLogLevel(f_.programdata() + "/test.log",
                                 f_.programdata() + "/component.debug");
    sim_.TrustFromThisProcess();
    ASSERT_EQ(sim_.Provision({"--status", "init"}), 0);
    f_.Write("test_backoff_unit_ms", "100");
    f_.Write("test_answer_wait_ms", "1000");
    ASSERT_EQ(sim_.Run({"users-generate", "--count", std::to_string(kDirectoryUsers), "--state",
                        sim_.state(), "--tenant", kTenant}),
              0);
    // Every directory user has a local account, disabled until the directory's answer enables
    // it; three of them are signed in.
    auto machine = platform::SimulatedMachine::WithBuiltinGroups();
    for (int i = 0; i < kDirectoryUsers; ++i) {
      machine.accounts.push_back(
          {"user" + std::to_string(i), "", kRegular | platform::kFlagAccountDisable, false});
      machine.groups[1].members.push_back(machine.accounts.back().name);
    }
    machine.sessions = {{"1", "user1"}, {"2", "user5000"}, {"3", "user9999"}};
    ASSERT_TRUE(platform::SimulatedAccounts(machinePath()).Store(machine).ok());
    f_.Write("account_backend", "simulated:" + machinePath());

    // The verifier database's key is the device's r key, which the simulator holds.
    const auto state = nlohmann::json::parse(ReadText(sim_.state()));
    auto r_key =
        crypto::Base64Decode(state["tenants"][kTenant]["devices"][0]["r_key"].get<std::string>());
    ASSERT_TRUE(r_key.has_value());
    ASSERT_TRUE(verifier_key_.Set(*r_key).ok());
  }

  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  std::string machinePath() const { return f_.programdata() + "/machine.json"; }

  platform::SimulatedMachine Accounts() {
    auto machine = platform::SimulatedAccounts(machinePath()).Load();
    EXPECT_TRUE(machine.has_value()) << machine.error().Text();
    return machine ? *machine : platform::SimulatedMachine{};
  }
  static int Enabled(const platform::SimulatedMachine& machine) {
    int enabled = 0;
    for (const auto& a : machine.accounts)
      enabled += (a.flags & platform::kFlagAccountDisable) == 0;
    return enabled;
  }

  // Each database's users as "id name", read by the agent's own readers; an error when a
  // database does not open.
  base::Result<std::multiset<std::string>> VerifierRows() {
    vault::db::verifierDb db;
    ORRA_RETURN_IF_ERROR(db.InitWithPath(verifier_key_, f_.File("data/verifier.db")));
    ORRA_ASSIGN_OR_RETURN(auto rows, db.ListUsers());
    std::multiset<std::string> out;
    for (const auto& row : rows) {
      EXPECT_EQ(row.SrpVerifier, std::string(512, 'b')) << row.UserID;
      out.insert(row.UserID + " " + row.Username);
    }
    return out;
  }
  base::Result<std::multiset<std::string>> RandomRows() {
    vault::db::randomDb db;
    ORRA_RETURN_IF_ERROR(db.InitWithPath(f_.File("random.db")));
    ORRA_ASSIGN_OR_RETURN(auto rows, db.ListUsers());
    std::multiset<std::string> out;
    for (const auto& row : rows) out.insert(row.UserID + " " + row.Username);
    return out;
  }
  // Stops `pid` and waits until it is stopped: a signal is delivered after kill returns.
  static bool Frozen(pid_t pid) {
    ::kill(pid, SIGSTOP);
    return Eventually(
        [pid] {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string text((std::istreambuf_iterator<char>(stat)), {});
          const size_t close = text.rfind(')');
          return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
        },
        5s);
  }
  // What an outside reader says of an unkeyed database.
  std::string IntegrityCheck(const std::string& name) {
    std::string output;
    f_.RunProgram("/usr/bin/sqlite3", {f_.File(name), "PRAGMA integrity_check;"}, {}, "", &output);
    return output;
  }

  AgentFixture f_;
  CloudSimulator sim_{f_};
  vault::Protector verifier_key_;
};

TEST_F(AgentSyncCrashTest, AgentKilledWhileApplyingAnswerAppliesItWholeAfterRestart) {
  std::multiset<std::string> directory;
  for (int i = 0; i < kDirectoryUsers; ++i) {
    directory.insert("user-id-" + std::to_string(i) + " user" + std::to_string(i));
  }

  f_.StartAgent();
  ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 30s)) << f_.Read("log/service.log");
  // The agent is looked at only while frozen at a moment it holds no lock on the machine: its
  // files are whole, and what is seen is what the kill leaves. A waiter alone may never win the
  // lock from a busy agent, and one left running may finish the answer between look and kill.
  platform::SimulatedMachine killed;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (true) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << "the agent did not start applying the answer";
    ASSERT_TRUE(Frozen(f_.agent_pid()));
    const bool outside =
        platform::LockFile(machinePath() + ".lock", 20ms, base::Error::New("busy")).has_value();
    if (outside) {
      killed = Accounts();
      if (Enabled(killed) >= 50) break;
    }
    ::kill(f_.agent_pid(), SIGCONT);
    std::this_thread::sleep_for(outside ? 2ms : 0ms);
  }
  f_.StopAgent(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(f_.stop_status()));
  ASSERT_LT(Enabled(killed), kDirectoryUsers) << "the answer was applied before the kill";

  // The answer's rows were one transaction per database: none of them survives the kill.
  auto verifier = VerifierRows();
  ASSERT_TRUE(verifier.has_value()) << verifier.error().Text();
  EXPECT_EQ(verifier->size(), 0u);
  auto random = RandomRows();
  ASSERT_TRUE(random.has_value()) << random.error().Text();
  EXPECT_EQ(random->size(), 0u);
  EXPECT_EQ(IntegrityCheck("random.db"), "ok\n");
  EXPECT_EQ(IntegrityCheck("activity.db"), "ok\n");

  // Restarted, the agent asks again and applies the same answer whole.
  f_.StartAgent();
  EXPECT_TRUE(Eventually(
      [&] {
        auto rows = VerifierRows();
        return rows && rows->size() == directory.size();
      },
      180s));
  f_.StopAgent();
  ASSERT_EQ(f_.stop_status(), 0);

  verifier = VerifierRows();
  ASSERT_TRUE(verifier.has_value()) << verifier.error().Text();
  EXPECT_TRUE(*verifier == directory) << verifier->size() << " rows";
  random = RandomRows();
  ASSERT_TRUE(random.has_value()) << random.error().Text();
  EXPECT_TRUE(*random == directory) << random->size() << " rows";
  EXPECT_EQ(IntegrityCheck("random.db"), "ok\n");
  EXPECT_EQ(IntegrityCheck("activity.db"), "ok\n");

  // Every account the answer keeps is enabled with its directory name, and nobody was signed
  // out: the directory changed neither password nor status nor privilege.
  const auto after = Accounts();
  EXPECT_EQ(Enabled(after), kDirectoryUsers);
  ASSERT_EQ(after.accounts.size(), static_cast<size_t>(kDirectoryUsers));
  EXPECT_EQ(after.accounts[4999].full_name, "User 4999");
  EXPECT_EQ(after.sessions.size(), 3u);
  EXPECT_EQ(after.groups[1].members.size(), static_cast<size_t>(kDirectoryUsers));
}

}  // namespace
}  // namespace orra::e2e
