// Sign-in through orra-logon against the real agent: refusals, the action table by device
// status, and clients that must not hold up the agent's stop.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <string>

#include "harness.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

struct LogonRun {
  int status = -1;
  std::string output;
};

// orra-logon with the fixture's environment; passwords, one line per login, from a file.
LogonRun Logon(const AgentFixture& f, std::vector<std::string> args,
               const std::string& passwords = "") {
  f.Write("passwords", passwords);
  args.insert(args.begin(), {"--timeout", "20", "--password-file", f.File("passwords")});
  LogonRun run;
  run.status = f.RunTool("orra-logon", args, &run.output);
  return run;
}

class SignInTest : public ::testing::Test {
 protected:
  void Start(const std::string& status = "") {
    ASSERT_EQ(f_.Provision(), 0);
    if (!status.empty()) f_.Write("device_status", status);
    f_.StartAgent();
    ASSERT_EQ(f_.WaitForStartupEnded(10s), "start-up done");
  }
  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  AgentFixture f_;
};

// Offline, with no stored records to fall back on: the cloud's silence is code 6, while the
// reserved names, in any letter case, are refused outright (code 5) and the connection goes on.
TEST_F(SignInTest, OfflineRefusalsAndReservedNames) {
  Start();
  LogonRun alice = Logon(f_, {"login", "alice"}, "pw\n");
  EXPECT_EQ(alice.status, 3) << alice.output;
  EXPECT_EQ(alice.output, "login refused step=1 code=6 reason=\"request server failed\"\n");

  LogonRun guest = Logon(
      f_, {"login", "GUEST", "login", "KavoOrraiaAccount", "call", "check_websocket_connected"},
      "pw\npw\n");
  EXPECT_EQ(guest.status, 3) << guest.output;
  EXPECT_EQ(guest.output,
            "login refused step=1 code=5 reason=\"request server failed\"\n"
            "login refused step=1 code=5 reason=\"request server failed\"\n"
            R"({"success":true,"data":{"ready":false}})"
            "\n");
}

TEST_F(SignInTest, ARestrictedDeviceOffersOnlyAuthAndSetConnected) {
  Start("restricted");
  LogonRun run = Logon(f_,
                       {"call", "check_login", R"({"process_id":7})", "call", "get_random_key",
                        "{}", "login", "alice"},
                       "pw\n");
  EXPECT_EQ(run.status, 4) << run.output;
  EXPECT_EQ(run.output, R"({"success":false,"data":{"code":2,"reason":"action not offered"}})"
                        "\n"
                        R"({"success":false,"data":{"code":2,"reason":"action not offered"}})"
                        "\n"
                        "login refused step=1 code=6 reason=\"request server failed\"\n");
}

TEST_F(SignInTest, RandomKeyNeedsASignIn) {
  Start();
  LogonRun run = Logon(f_, {"call", "get_random_key", "{}", "call", "check_master_key"});
  EXPECT_EQ(run.status, 4) << run.output;
  EXPECT_EQ(run.output, R"({"success":false,"data":{"code":4,"reason":"action requires"}})"
                        "\n"
                        R"({"success":true,"data":{"ready":false}})"
                        "\n");
}

// A client waiting in set_connected for a cloud that never comes: when it gives up, the agent
// notices; when it stays, the agent's stop ends the wait and answers it. Either way the stop is
// as quick as with no client at all.
TEST_F(SignInTest, ClientsWaitingInSetConnectedDoNotHoldUpTheStop) {
  Start();
  LogonRun leaving =
      Logon(f_, {"--timeout", "1", "call", "set_connected", R"({"connected":true})"});
  EXPECT_EQ(leaving.status, 1) << leaving.output;
  EXPECT_TRUE(f_.WaitForLog("setconnected true given up", 5s));

  auto staying = std::async(std::launch::async, [&] {
    return Logon(f_, {"call", "set_connected", R"({"connected":true})"});
  });
  ASSERT_EQ(staying.wait_for(1s), std::future_status::timeout) << "set_connected should wait";
  EXPECT_LT(f_.StopAgent(), 4s);
  EXPECT_TRUE(WIFEXITED(f_.stop_status()) && WEXITSTATUS(f_.stop_status()) == 0);
  LogonRun answered = staying.get();
  EXPECT_EQ(answered.output, R"({"success":false,"data":{"code":1,"reason":"internal error"}})"
                             "\n");
}

}  // namespace
}  // namespace orra::e2e
