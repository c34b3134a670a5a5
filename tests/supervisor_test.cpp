// The agent binary against the simulator binary: connection cycles, the start-up exchange, the
// status reports and the supervisor's back-off and give-up rules. The agent runs with the
// test-only settings that shorten its waits (a back-off unit of 100 ms, answers awaited 1 s).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/testing/backoff_sleeps.h"
#include "base/text.h"
#include "harness.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Received {
  std::string event;
  std::string channel;
  nlohmann::json data;
};

class SupervisorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    // The agent trusts the simulator's authority and goes to it directly.
    setenv("SSL_CERT_FILE", sim_.ca().c_str(), 1);
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "http_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(proxy);
  }

  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  // Provisions the folder with the device registered at the simulator, a simulated machine
  // holding one local account, and the short test waits.
  void Provision(const std::string& status, const std::string& domain = "") {
    ASSERT_EQ(
        sim_.Provision({"--status", status, "--domain", domain.empty() ? sim_.domain() : domain}),
        0);
    const std::string machine = f_.programdata() + "/machine.json";
    ASSERT_EQ(f_.RunTool("orra-accounts", {"--backend", "simulated:" + machine, "init", "PC-E2E"}),
              0);
    ASSERT_EQ(f_.RunTool("orra-accounts", {"--backend", "simulated:" + machine, "add", "alice"}),
              0);
    f_.Write("account_backend", "simulated:" + machine);
    // The fake machine's processors: two, without topology, so two cores of their own.
    std::filesystem::create_directories(f_.programdata() + "/sys/devices/system/cpu");
    std::ofstream(f_.programdata() + "/sys/devices/system/cpu/online") << "0-1\n";
    f_.Write("test_backoff_unit_ms", "100");
    f_.Write("test_answer_wait_ms", "1000");
  }

  std::string State() const { return sim_.state(); }
  int Sim(const std::vector<std::string>& args) { return sim_.Run(args); }
  int SimStatus(const std::string& status) {
    return sim_.Run(
        {"device-status", "--status", status, "--state", State(), "--tenant", "tenant-demo"});
  }

  std::vector<Received> Journal() {
    std::vector<Received> out;
    for (const std::string& line : sim_.Journal()) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_discarded()) continue;
      out.push_back({entry.value("event", ""), entry.value("channel", ""), entry["data"]});
    }
    return out;
  }
  int Count(const std::string& event, const std::string& channel = "") {
    int n = 0;
    for (const Received& r : Journal()) n += r.event == event && r.channel == channel;
    return n;
  }
  std::string Log() { return f_.Read("log/service.log"); }
  // The back-off waits the supervisor announced, in order.
  std::vector<std::string> Sleeps() { return agent::testing::BackoffSleeps(Log()); }
  bool Connected(const std::string& status) {
    return f_.WaitForLog("Websocket connected (" + status + ")", 20s);
  }

  // The cloud's error message changes the status and closes the connection; the loop then
  // sees the status before its next attempt and ends.
  void ExpectCloudErrorEndsTheLoop(int code, const std::string& status) {
    ASSERT_NO_FATAL_FAILURE(Provision("init"));
    f_.StartAgent();
    ASSERT_TRUE(Connected("approved")) << Log();
    ASSERT_EQ(Sim({"push", "--channel", "error", "--data",
                   fmt::format(R"({{"code":{},"message":"m","timestamp":0}})", code)}),
              0);
    ASSERT_TRUE(f_.WaitForLog(fmt::format("deviceStatus go into {}, break", status), 20s)) << Log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Count("connected"), 1);
    EXPECT_LT(f_.StopAgent(), 5s);
  }

  AgentFixture f_;
  CloudSimulator sim_{f_};
};

TEST_F(SupervisorE2ETest, FirstConnectionOfAnApprovedDevice) {
  ASSERT_NO_FATAL_FAILURE(Provision("init"));
  ASSERT_EQ(
      f_.RunTool("orra-cloud-sim", {"user-set", "--username", "alice", "--id", "u-1", "--password",
                                    "pw", "--state", State(), "--tenant", "tenant-demo"}),
      0);
  f_.StartAgent();
  ASSERT_TRUE(Connected("approved")) << Log();
  EXPECT_TRUE(f_.WaitForLog("Verifier db ready", 0s));
  EXPECT_EQ(f_.Read("device_status"), "approved");

  // The verifier database exists and is keyed: no plain SQLite header.
  const std::string verifier = f_.Read("data/verifier.db");
  EXPECT_FALSE(verifier.empty());
  EXPECT_NE(verifier.rfind("SQLite format 3", 0), 0u);

  // The remote sync asks by name for the local account that has no stored record.
  ASSERT_TRUE(Eventually([&] { return Count("message", "user") == 1; }));
  std::vector<std::string> requests;
  nlohmann::json user_request;
  for (const Received& r : Journal()) {
    if (r.event != "message") continue;
    requests.push_back(r.channel);
    if (r.channel == "user") user_request = r.data;
  }
  EXPECT_EQ(user_request,
            nlohmann::json::parse(R"({"users":[{"id":"alice","version":0}],"idType":"Username"})"));
  EXPECT_EQ(Count("message", "deviceMetaKey"), 1);
  EXPECT_EQ(Count("message", "deviceStatus"), 1);
  EXPECT_EQ(Count("message", "systemInfo"), 1) << Log();
  nlohmann::json info;
  for (const Received& r : Journal()) {
    if (r.channel == "systemInfo") info = r.data;
  }
  EXPECT_EQ(info.value("platform", ""), "Linux");
  EXPECT_EQ(info.value("uuid", ""), "03020100-0504-0706-0809-0A0B0C0D0E0F");
  EXPECT_EQ(info.value("serialNumber", ""), "SN-E2E");
  EXPECT_EQ(info.value("cpuLogicalCores", 0), 2);
  EXPECT_EQ(Count("message", "systemStatus"), 1);
  // The master key comes before the status, and the status before the sync.
  const auto at = [&](const std::string& channel) {
    return std::find(requests.begin(), requests.end(), channel) - requests.begin();
  };
  EXPECT_LT(at("deviceMetaKey"), at("deviceStatus"));
  EXPECT_LT(at("deviceStatus"), at("user"));
  EXPECT_LT(f_.StopAgent(), 5s);
}

TEST_F(SupervisorE2ETest, DropWhileConnectedRedialsAtOnceWithoutAskingForTheKeyAgain) {
  ASSERT_NO_FATAL_FAILURE(Provision("init"));
  f_.StartAgent();
  ASSERT_TRUE(Connected("approved")) << Log();
  ASSERT_EQ(Sim({"drop"}), 0);
  ASSERT_TRUE(Eventually([&] { return Count("connected") == 2; }));
  ASSERT_TRUE(Eventually([&] { return Count("message", "deviceStatus") == 2; }));
  EXPECT_EQ(Count("message", "deviceMetaKey"), 1) << "the key is held for the process";
  EXPECT_THAT(Sleeps(), ElementsAre("0s", "0s"));
}

// Offline on request: while held back the supervisor opens no connection, and the status
// command follows the agent through each step and after it stopped.
TEST_F(SupervisorE2ETest, HeldOfflineOpensNoConnectionAndStatusFollows) {
  ASSERT_NO_FATAL_FAILURE(Provision("init"));
  f_.StartAgent();
  ASSERT_TRUE(Connected("approved")) << Log();
  nlohmann::json status;
  int status_exit = -1;
  const auto read_status = [&] {
    std::string out;
    status_exit = f_.RunTool("orra-agent", {"status", "--json"}, &out);
    // Anything the command logs goes to standard error, which `out` holds too.
    status = nlohmann::json::parse(out.substr(std::min(out.find('{'), out.size())), nullptr, false);
    return !status.is_discarded();
  };
  ASSERT_TRUE(Eventually([&] {
    return read_status() && status.value("master_key_held", false) &&
           status.value("verifier_db_ready", false);
  })) << status.dump();
  EXPECT_EQ(status_exit, 0);
  EXPECT_EQ(status["online"], true);
  EXPECT_EQ(status["device_status"], "approved");
  EXPECT_EQ(status["pid"], f_.agent_pid());
  EXPECT_EQ(status["cached_users"], 0);

  ASSERT_EQ(f_.RunTool("orra-logon", {"call", "set_connected", R"({"connected":false})"}), 0);
  // Ten back-off units: a supervisor that did not hold back would have dialled again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count("connected"), 1);
  ASSERT_TRUE(read_status());
  EXPECT_EQ(status["online"], false);
  ASSERT_TRUE(Eventually([&] {
    return read_status() && status["flags"] == nlohmann::json::parse(R"([
        "verifier_db_ready", "master_key_ready", "device_status_ready", "disconnected_mock"])");
  })) << status.dump();

  ASSERT_EQ(f_.RunTool("orra-logon", {"call", "set_connected", R"({"connected":true})"}), 0);
  EXPECT_EQ(Count("connected"), 2);
  ASSERT_TRUE(read_status());
  EXPECT_EQ(status["online"], true);

  EXPECT_LT(f_.StopAgent(), 5s);
  ASSERT_TRUE(read_status());
  EXPECT_EQ(status_exit, 3);
  EXPECT_EQ(status["agent_running"], false);
  EXPECT_EQ(status["online"], false);
  EXPECT_EQ(status["master_key_held"], false);
  EXPECT_TRUE(status["last_connected"].is_string());
}

TEST_F(SupervisorE2ETest, RebootNeededReportsOnceAndNeverReconnects) {
  ASSERT_NO_FATAL_FAILURE(Provision("newly_installed"));
  f_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return Count("message", "systemInfo") == 1; }));
  EXPECT_EQ(Count("message", "systemStatus"), 1);
  ASSERT_EQ(Sim({"drop"}), 0);
  // Ten back-off units and more: a supervisor that went on would have dialled again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count("connected"), 1);
  EXPECT_EQ(Count("message", "systemInfo"), 1);
  EXPECT_EQ(Count("message", "systemStatus"), 1);
  EXPECT_EQ(Count("message", "deviceMetaKey"), 0);
  EXPECT_EQ(Count("message", "deviceStatus"), 0);
}

TEST_F(SupervisorE2ETest, RestrictedDeviceWithoutStatusAnswerStillGetsTheRestrictedSet) {
  ASSERT_NO_FATAL_FAILURE(Provision("restricted"));
  ASSERT_EQ(Sim({"behave", "--channel", "deviceStatus", "--mute"}), 0);
  f_.StartAgent();
  ASSERT_TRUE(Connected("restricted")) << Log();
  EXPECT_THAT(Log(),
              HasSubstr("level=warning msg=\"getInitInfo failed: device status is not ready in "
                        "time\""));
  EXPECT_EQ(Count("connected"), 1);
  EXPECT_EQ(Count("message", "user"), 0) << "no user sync while restricted";
}

TEST_F(SupervisorE2ETest, UnknownStatusStopsTheSupervisor) {
  ASSERT_NO_FATAL_FAILURE(Provision("init"));
  ASSERT_EQ(SimStatus("paused"), 0);
  f_.StartAgent();
  ASSERT_TRUE(f_.WaitForLog("deviceStatus go into paused, break", 20s)) << Log();
  ASSERT_EQ(Sim({"drop"}), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count("connected"), 1);
  EXPECT_LT(f_.StopAgent(), 5s);
}

TEST_F(SupervisorE2ETest, ConsecutiveRefusalsBackOffThenTheDeviceConnects) {
  ASSERT_NO_FATAL_FAILURE(Provision("init"));
  ASSERT_EQ(Sim({"refuse", "--count", "5"}), 0);
  f_.StartAgent();
  ASSERT_TRUE(Connected("approved")) << Log();
  EXPECT_THAT(Sleeps(), ElementsAre("0s", "100ms", "300ms", "700ms", "1s", "1s"));
  EXPECT_EQ(Count("refused"), 5);
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"create connection failed: "));
}

TEST_F(SupervisorE2ETest, RemovedDeviceStopsTheLoop) { ExpectCloudErrorEndsTheLoop(3, "removed"); }

TEST_F(SupervisorE2ETest, DuplicatedDeviceStopsTheLoop) {
  ExpectCloudErrorEndsTheLoop(4, "device_uuid_duplicated");
}

// A peer that takes the TCP connection and never answers: the TLS handshake hangs.
TEST_F(SupervisorE2ETest, StopDuringAHangingDialReturnsInTime) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ASSERT_NO_FATAL_FAILURE(Provision("init", silent));
  f_.StartAgent();
  ASSERT_TRUE(f_.WaitForLog("connect to server '" + silent + "'", 20s)) << Log();
  std::this_thread::sleep_for(300ms);  // well inside the dial
  EXPECT_LT(f_.StopAgent(), 5s);
  EXPECT_THAT(Log(), Not(HasSubstr("' success")));
  EXPECT_TRUE(f_.WaitForLog("[websocketThreads] stopped", 0s));
  close(fd);
}

}  // namespace
}  // namespace orra::e2e
