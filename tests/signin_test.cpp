// Sign-in through orra-logon against the real agent: refusals, the action table by device
// status, and clients that must not hold up the agent's stop.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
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

// The agent online against the simulator, with one directory user per status.
class OnlineSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    // The agent trusts the simulator's authority and goes to it directly, quickly.
    sim_.TrustFromThisProcess();
    ASSERT_EQ(sim_.Provision({"--status", "init"}), 0);
    f_.Write("test_backoff_unit_ms", "100");
    f_.Write("test_answer_wait_ms", "1000");
    User("alice", "u-alice", {"--password", "pw"});
    for (const auto& [name, status] :
         std::vector<std::pair<std::string, std::string>>{{"dora", "Disabled"},
                                                          {"sam", "Staged"},
                                                          {"pat", "PasswordPending"},
                                                          {"exp", "PasswordExpired"},
                                                          {"odd", "Locked"}}) {
      User(name, "u-" + name, {"--password", "pw", "--status", status});
    }
    User("zero", "u-zero",
         {"--srp-salt", "01", "--srp-verifier", "0", "--hash-type", "pbkdf2-sha256", "--hash-meta",
          R"({"iterations":1})"});
  }
  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  // A directory user with a licence, so the directory grants it to the device.
  void User(const std::string& name, const std::string& id, std::vector<std::string> extra) {
    ASSERT_EQ(sim_.AddUser(name, id, extra), 0);
  }

  void StartOnline() {
    f_.StartAgent();
    ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 20s)) << f_.Read("log/service.log");
    ASSERT_TRUE(f_.WaitForLog("Verifier db ready", 10s));
  }

  // The r key the device was provisioned with, as the simulator holds it.
  std::string ProvisionedRKey() {
    std::string found;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
      if (!j.is_object() && !j.is_array()) return;
      if (j.is_object() && j.contains("r_key")) found = j["r_key"].get<std::string>();
      for (const auto& item : j) walk(item);
    };
    walk(nlohmann::json::parse(ReadText(sim_.state())));
    return found;
  }

  int UserQueries() {
    int n = 0;
    for (const std::string& line : sim_.Journal()) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      n += !entry.is_discarded() && entry.value("event", "") == "message" &&
           entry.value("channel", "") == "user";
    }
    return n;
  }

  AgentFixture f_;
  CloudSimulator sim_{f_};
};

TEST_F(OnlineSignInTest, ActiveUserSignsInAndTheActionsWorkEncrypted) {
  StartOnline();
  const std::string rkey = ProvisionedRKey();
  ASSERT_FALSE(rkey.empty());
  // A wrong password (code 3) and a refused server proof (code 1) leave the connection usable.
  LogonRun run = Logon(
      f_,
      {"login", "alice", "login", "alice", "login", "alice", "call", "get_random_key", "{}", "call",
       "check_websocket_connected", "call", "check_master_key", "call", "add_activity",
       R"({"level":1,"log_time":1700000000123,"actor":"alice",)"
       R"("event":"login_success","display_args":["alice"]})"},
      "wrong\npw\npw\n");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_EQ(run.output,
            "login refused step=3 code=3 reason=\"challenge failed\"\n"
            "login ok user_id=u-alice\n"
            "login ok user_id=u-alice\n"
            R"({"success":true,"data":{"key":")" +
                rkey +
                R"("}})"
                "\n"
                R"({"success":true,"data":{"ready":true}})"
                "\n"
                R"({"success":true,"data":{"ready":true}})"
                "\n"
                R"({"success":true,"data":{}})"
                "\n");

  LogonRun rejected = Logon(f_, {"--reject-server-proof", "login", "alice"}, "pw\n");
  EXPECT_EQ(rejected.output, "login refused step=4 code=1 reason=\"srp validation failed\"\n");
  EXPECT_EQ(rejected.status, 3);
}

TEST_F(OnlineSignInTest, EachUserStatusHasItsCode) {
  StartOnline();
  LogonRun run = Logon(f_,
                       {"login", "nobody", "login", "dora", "login", "sam", "login", "pat", "login",
                        "exp", "login", "odd", "login", "zero"},
                       "pw\npw\npw\npw\npw\npw\npw\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.output,
            "login refused step=1 code=5 reason=\"request server failed\"\n"
            "login refused step=1 code=8 reason=\"user disabled\"\n"
            "login refused step=1 code=9 reason=\"user staged\"\n"
            "login refused step=1 code=10 reason=\"user password pending\"\n"
            "login refused step=1 code=11 reason=\"user password expired\"\n"
            "login refused step=1 code=7 reason=\"unknown user status (Locked)\"\n"
            "login refused step=3 code=1 reason=\"get session key failed\"\n");
  const int queries = UserQueries();
  LogonRun guest = Logon(f_, {"login", "GUEST"}, "pw\n");
  EXPECT_EQ(guest.output, "login refused step=1 code=5 reason=\"request server failed\"\n");
  EXPECT_EQ(UserQueries(), queries) << "no cloud request for a reserved name";
}

// Offline by request, then back: while offline the stored records answer at once; the switch
// round-trips against the simulator.
TEST_F(OnlineSignInTest, OfflineUsesStoredRecordsAndSetConnectedRoundTrips) {
  StartOnline();
  ASSERT_EQ(Logon(f_, {"login", "alice"}, "pw\n").status, 0);  // stores alice's record
  LogonRun offline = Logon(f_,
                           {"call", "set_connected", R"({"connected":false})", "call",
                            "check_websocket_connected", "login", "alice"},
                           "pw\n");
  EXPECT_EQ(offline.status, 0) << offline.output;
  EXPECT_EQ(offline.output, R"({"success":true,"data":{}})"
                            "\n"
                            R"({"success":true,"data":{"ready":false}})"
                            "\n"
                            "login ok user_id=u-alice\n");
  EXPECT_TRUE(f_.WaitForLog("fallback to get db user data", 0s));
  // Not stored: the cloud cannot be asked, so code 6.
  EXPECT_EQ(Logon(f_, {"login", "dora"}, "pw\n").output,
            "login refused step=1 code=6 reason=\"request server failed\"\n");

  LogonRun online = Logon(
      f_, {"call", "set_connected", R"({"connected":true})", "call", "check_websocket_connected"});
  EXPECT_EQ(online.output, R"({"success":true,"data":{}})"
                           "\n"
                           R"({"success":true,"data":{"ready":true}})"
                           "\n");
  EXPECT_LT(f_.StopAgent(), 5s);
}

TEST_F(OnlineSignInTest, ARestrictedDeviceServesAuthAndSetConnectedOnly) {
  ASSERT_EQ(f_.RunTool("orra-cloud-sim", {"device-status", "--status", "restricted", "--state",
                                          sim_.state(), "--tenant", "tenant-demo"}),
            0);
  f_.Write("device_status", "restricted");
  f_.Write("login_timeout", "1");
  f_.StartAgent();
  ASSERT_TRUE(f_.WaitForLog("Websocket connected (restricted)", 20s)) << f_.Read("log/service.log");
  LogonRun run = Logon(f_,
                       {"login", "alice", "call", "check_login", R"({"process_id":1})", "call",
                        "set_connected", R"({"connected":true})"},
                       "pw\n");
  // A restricted device gets no user records from the cloud, and alice has none stored: the
  // handshake is served and ends in the cloud's silence.
  EXPECT_EQ(run.output,
            "login refused step=1 code=6 reason=\"request server failed\"\n"
            R"({"success":false,"data":{"code":2,"reason":"action not offered"}})"
            "\n"
            R"({"success":true,"data":{}})"
            "\n");
}

}  // namespace
}  // namespace orra::e2e
