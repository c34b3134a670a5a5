// The agent under faults, each with the outcome it must reach: a cloud that misbehaves, a process
// killed in the middle of its work, damaged or missing files, a full log folder. The agent runs
// against the simulator binary with the test-only settings that shorten its waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/error_matchers.h"
#include "base/testing/skip_outside_ci.h"
#include "harness.h"
#include "online_agent.h"
#include "vault/db/random_db.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Correct-Horse-Battery-7731";
constexpr const char* kAliceStored = "Insert 'alice' into db done";

class FaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareOnlineDevice(f_, sim_, {"alice"}));
    f_.Write("login_timeout", "1");
    // The made-up machine's processors, so that the status reports log no error of their own.
    f_.Write("../../sys/devices/system/cpu/online", "0-1\n");
    ASSERT_EQ(sim_.AddUser("alice", "u-alice", {"--password", kPassword}), 0);
  }
  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  // Starts the agent and waits until it is online with alice's record stored by the first sync.
  void StartOnline() {
    const int before = Count("connected");
    const size_t inserts = Logged(kAliceStored);
    f_.StartAgent();
    ASSERT_TRUE(Eventually([&] { return Count("connected") > before; }, 20s)) << Log();
    // The first sync's answer applied: no answer of it is left to arrive late.
    ASSERT_TRUE(Eventually([&] { return Logged(kAliceStored) > inserts; }, 10s)) << Log();
    ASSERT_TRUE(Eventually([&] { return Connected(); }));
  }

  std::string Logon(std::vector<std::string> args, const std::string& passwords = "") {
    return LogonOutput(f_, std::move(args), passwords);
  }
  std::string SignIn() { return Logon({"login", "alice"}, std::string(kPassword) + "\n"); }
  bool Connected() {
    return Logon({"call", "check_websocket_connected"}).find(R"("ready":true)") !=
           std::string::npos;
  }
  // How many times the log says `text`.
  size_t Logged(const std::string& text) const {
    size_t n = 0;
    const std::string log = Log();
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // How many sign-ins the stored records have answered.
  size_t Fallbacks() const { return Logged("fallback to get db user data"); }
  // An add_activity request whose sentence names event `i`.
  static std::string Event(int i) {
    return R"({"level":1,"log_time":1700000000000,"actor":"test","event":"user_login_succeeded",)"
           R"("display_args":["event-)" +
           std::to_string(i) + R"(","PC-E2E"]})";
  }
  // How often each of those events reached the cloud.
  std::map<std::string, int> Uploaded() const {
    std::map<std::string, int> times;
    for (const std::string& line : sim_.Journal()) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_discarded() || entry.value("channel", "") != "log") continue;
      for (const auto& record : entry["data"]) {
        const std::string sentence = record.value("event", "");
        if (sentence.rfind("event-", 0) == 0) ++times[sentence.substr(0, sentence.find(' '))];
      }
    }
    return times;
  }
  size_t RandomDbUsers() const {
    vault::db::randomDb db;
    EXPECT_THAT(db.InitWithPath(f_.File("random.db")), base::testing::IsOk());
    auto users = db.ListUsers();
    EXPECT_TRUE(users.has_value());
    return users ? users->size() : 0;
  }
  int Sim(const std::vector<std::string>& args) { return sim_.Run(args); }
  std::string Log() const { return f_.Read("log/service.log"); }
  int Count(const std::string& event, const std::string& channel = "") const {
    int n = 0;
    for (const std::string& line : sim_.Journal()) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      n += !entry.is_discarded() && entry.value("event", "") == event &&
           entry.value("channel", "") == channel;
    }
    return n;
  }

  AgentFixture f_;
  CloudSimulator sim_{f_};
};

// A cloud that misbehaves while alice signs in. In every case the sign-in is served from her
// stored record within the login wait, the agent opens a fresh connection by itself, and once
// the cloud behaves again her sign-in is answered by the cloud.
struct CloudFault {
  std::string name;
  std::vector<std::vector<std::string>> commands;
  std::string logged;  // what the agent's log says about it
};

void PrintTo(const CloudFault& fault, std::ostream* os) { *os << fault.name; }

class CloudFaultTest : public FaultMatrixTest, public ::testing::WithParamInterface<CloudFault> {};

TEST_P(CloudFaultTest, SignInFallsBackToTheStoredRecordAndTheAgentReconnects) {
  ASSERT_NO_FATAL_FAILURE(StartOnline());
  const int connections = Count("connected");
  const size_t fallbacks = Fallbacks(), logged = Logged(GetParam().logged);
  for (const auto& command : GetParam().commands) ASSERT_EQ(Sim(command), 0);

  EXPECT_EQ(SignIn(), "login ok user_id=u-alice\n");
  EXPECT_EQ(Fallbacks(), fallbacks + 1) << Log();
  EXPECT_TRUE(Eventually([&] { return Logged(GetParam().logged) > logged; }, 10s)) << Log();

  ASSERT_EQ(Sim({"reset"}), 0);
  EXPECT_TRUE(Eventually([&] { return Count("connected") > connections && Connected(); })) << Log();
  const size_t offline = Fallbacks();
  EXPECT_EQ(SignIn(), "login ok user_id=u-alice\n");
  EXPECT_EQ(Fallbacks(), offline) << "answered by the cloud again";
  EXPECT_LT(f_.StopAgent(), 5s);
}

// The agent killed (SIGKILL) between two upload batches of a backlog, then started again: every
// event reaches the cloud, and none twice (the cloud would show it twice).
TEST_F(FaultMatrixTest, KilledMidUploadLosesNoEventAndSendsNoneTwice) {
  f_.Write("test_upload_pause_ms", "2000");  // one batch of 100, then a pause to kill in
  ASSERT_NO_FATAL_FAILURE(StartOnline());
  ASSERT_EQ(Sim({"refuse"}), 0);
  ASSERT_EQ(Sim({"drop"}), 0);
  ASSERT_TRUE(Eventually([&] { return !Connected(); }));
  constexpr int kEvents = 250;
  std::vector<std::string> calls;
  for (int i = 0; i < kEvents; ++i) calls.insert(calls.end(), {"call", "add_activity", Event(i)});
  ASSERT_EQ(Logon(calls).find("false"), std::string::npos);

  const int batches = Count("message", "log");
  ASSERT_EQ(Sim({"reset"}), 0);
  ASSERT_TRUE(Eventually([&] { return Count("message", "log") > batches; }));
  f_.StopAgent(SIGKILL);
  ASSERT_LT(Uploaded().size(), static_cast<size_t>(kEvents)) << "killed before the backlog went";

  ASSERT_NO_FATAL_FAILURE(StartOnline());
  // Events left by the earlier run go with the first upload after a new one.
  ASSERT_EQ(Logon({"call", "add_activity", Event(kEvents)}), R"({"success":true,"data":{}})"
                                                             "\n");
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == kEvents + 1; }))
      << Uploaded().size() << " of " << kEvents + 1;
  for (const auto& [event, times] : Uploaded()) EXPECT_EQ(times, 1) << event;
}

// A verifier database that no longer opens is replaced by an empty one at start, and the next
// sync refills it: offline, alice signs in from her stored record again.
TEST_F(FaultMatrixTest, CorruptVerifierDatabaseIsRecoveredAndRefilled) {
  ASSERT_NO_FATAL_FAILURE(StartOnline());
  f_.StopAgent();
  f_.Write("data/verifier.db", std::string(8192, '\x5a'));

  ASSERT_NO_FATAL_FAILURE(StartOnline());
  EXPECT_TRUE(f_.WaitForLog("recover verifier db success", 0s)) << Log();
  ASSERT_EQ(Sim({"refuse"}), 0);
  ASSERT_EQ(Sim({"drop"}), 0);
  ASSERT_TRUE(Eventually([&] { return !Connected(); }));
  const size_t fallbacks = Fallbacks();
  EXPECT_EQ(SignIn(), "login ok user_id=u-alice\n");
  EXPECT_EQ(Fallbacks(), fallbacks + 1);
  EXPECT_LT(f_.StopAgent(), 5s);
}

// Another machine's device signature: the device keeps off the cloud, its user data is wiped and
// only the logon socket is served.
TEST_F(FaultMatrixTest, SignatureOfAnotherMachineWipesTheSyncedUsers) {
  ASSERT_NO_FATAL_FAILURE(StartOnline());
  f_.StopAgent();
  ASSERT_EQ(RandomDbUsers(), 1u);
  f_.Write("device_signature",
           R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4e32","disk_uuids":["OTHER"],)"
           R"("mac_addrs":["de:ad:be:ef:00:01"]})");
  const int connections = Count("connected");

  f_.StartAgent();
  ASSERT_EQ(f_.WaitForStartupEnded(10s), "start-up done");
  EXPECT_EQ(f_.Read("device_status"), "device_signature_changed");
  EXPECT_FALSE(std::filesystem::exists(f_.File("data/verifier.db")));
  // The socket is served; only auth and set_connected are offered now.
  EXPECT_EQ(Logon({"call", "check_websocket_connected"}),
            R"({"success":false,"data":{"code":2,"reason":"action not offered"}})"
            "\n");
  EXPECT_LT(f_.StopAgent(), 5s);
  EXPECT_EQ(RandomDbUsers(), 0u);
  EXPECT_EQ(Count("connected"), connections) << "a changed device must not connect";
}

// random.db gone: it is made again, empty, without the sealed r key. The agent still starts, takes
// the master key from the cloud and serves the socket, but without the r key it cannot key the
// verifier database, so nothing the cloud answers is stored.
TEST_F(FaultMatrixTest, MissingRandomDatabaseLeavesTheAgentServingWithoutTheRKey) {
  ASSERT_TRUE(std::filesystem::remove(f_.File("random.db")));
  f_.StartAgent();
  ASSERT_EQ(f_.WaitForStartupEnded(10s), "start-up done");
  ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 20s)) << Log();
  EXPECT_TRUE(std::filesystem::exists(f_.File("random.db")));
  EXPECT_TRUE(f_.WaitForLog("Unable to get encRKey", 10s)) << Log();
  EXPECT_EQ(Logon({"call", "check_master_key"}), R"({"success":true,"data":{"ready":true}})"
                                                 "\n");
  // The cloud's fresh record releases the sign-in even though it cannot be stored without the
  // verifier database: online sign-in works, offline has nothing to fall back on.
  EXPECT_EQ(SignIn(), "login ok user_id=u-alice\n");
  EXPECT_LT(f_.StopAgent(), 5s);
}

// Mounts a small tmpfs over `path` in a mount namespace of the calling thread's own, so the
// machine never sees it; programs started from this thread inherit it. Unmounted on destruction.
class PrivateTmpfs {
 public:
  PrivateTmpfs(const std::string& path, const std::string& size) : path_(path) {
    if (unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("making the mounts private: ") + std::strerror(errno);
    } else if (mount("tmpfs", path.c_str(), "tmpfs", 0, ("mode=0700,size=" + size).c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ~PrivateTmpfs() {
    if (why_.empty()) umount2(path_.c_str(), MNT_DETACH);
  }
  // Empty when mounted, else why not.
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
};

// The log folder's disk is full: the agent cannot write a log line and still starts, goes online,
// signs alice in and stops in time.
TEST_F(FaultMatrixTest, FullLogFolderDoesNotStopTheAgentServing) {
  PrivateTmpfs full(f_.File("log"), "64k");
  if (!full.why().empty())
    ORRA_SKIP_OUTSIDE_CI("needs mount rights for a small tmpfs: " + full.why());
  {
    std::ofstream filler(f_.File("log/filler"), std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  const int connections = Count("connected");
  f_.StartAgent();
  ASSERT_EQ(f_.WaitForStartupEnded(10s), "start-up done");
  ASSERT_TRUE(Eventually([&] { return Count("connected") > connections && Connected(); }));
  EXPECT_TRUE(Eventually([&] { return Count("message", "user") > 0; })) << "the first sync";
  EXPECT_EQ(SignIn(), "login ok user_id=u-alice\n");
  EXPECT_LT(f_.StopAgent(), 5s);
  EXPECT_TRUE(WIFEXITED(f_.stop_status()) && WEXITSTATUS(f_.stop_status()) == 0);
  EXPECT_FALSE(f_.WaitForLog("Websocket connected", 0s)) << "the log folder was not full";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloudFaultTest,
    ::testing::Values(
        // The connection goes where the answer to the sign-in query would come.
        CloudFault{
            "DropsMidAnswer", {{"behave", "--channel", "user", "--drop"}}, "stream truncated"},
        // The answer is not a message at all.
        CloudFault{"SendsGarbage",
                   {{"behave", "--channel", "user", "--garbage"}},
                   "Fail to load message json: "},
        // The answer comes after the login wait of one second.
        CloudFault{"AnswersSlowly",
                   {{"behave", "--channel", "user", "--delay-ms", "3000"}},
                   // the agent closes the connection that kept it waiting
                   "the connection was closed on this side"},
        // Every new connection is refused at the upgrade, and the current one goes.
        CloudFault{"RefusesTheUpgrade",
                   {{"refuse"}, {"drop"}},
                   "the cloud refused the WebSocket upgrade (503 Service Unavailable)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orra::e2e
