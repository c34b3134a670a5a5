// The agent under faults, each with the outcome it must reach: a cloud that misbehaves, a process
// killed in the middle of its work, damaged or missing files, a full log folder. The agent runs
// against the simulator binary with the test-only settings that shorten its waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "online_agent.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Correct-Horse-Battery-7731";
constexpr const char* kTenant = "tenant-demo";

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
    f_.StartAgent();
    ASSERT_TRUE(Eventually([&] { return Count("connected") > before; }, 20s)) << Log();
    // The first sync's answer applied: no answer of it is left to arrive late.
    ASSERT_TRUE(f_.WaitForLog("Insert 'alice' into db done", 10s)) << Log();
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
  // How many sign-ins the stored records have answered.
  size_t Fallbacks() const {
    size_t n = 0;
    const std::string log = Log(), text = "fallback to get db user data";
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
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
  for (const auto& command : GetParam().commands) ASSERT_EQ(Sim(command), 0);

  EXPECT_EQ(SignIn(), "login ok user_id=u-alice\n");
  EXPECT_TRUE(f_.WaitForLog("fallback to get db user data", 0s)) << Log();
  EXPECT_TRUE(f_.WaitForLog(GetParam().logged, 10s)) << Log();

  ASSERT_EQ(Sim({"reset"}), 0);
  EXPECT_TRUE(Eventually([&] { return Count("connected") > connections && Connected(); })) << Log();
  const size_t fallbacks = Fallbacks();
  EXPECT_EQ(SignIn(), "login ok user_id=u-alice\n");
  EXPECT_EQ(Fallbacks(), fallbacks) << "answered by the cloud again";
  EXPECT_LT(f_.StopAgent(), 5s);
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
                   "use of closed network connection"},
        // Every new connection is refused at the upgrade, and the current one goes.
        CloudFault{"RefusesTheUpgrade",
                   {{"refuse"}, {"drop"}},
                   "websocket: bad handshake (503 Service Unavailable)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orra::e2e
