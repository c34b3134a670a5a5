// pam_orra.so loaded by a real PAM application (pamtester) under pam_wrapper, with a service
// file in the test's folder: the machine's PAM configuration is never read or changed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

#ifdef ORRA_PAM_MODULE_PATH

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "orra-test";
// What pamtester prints for each PAM result (pam_strerror in the C locale).
constexpr const char* kAuthInfoUnavailable =
    "Authentication service cannot retrieve authentication info";
constexpr const char* kUserUnknown = "User not known to the underlying authentication module";

struct PamRun {
  int status = -1;
  std::string output;
  std::chrono::milliseconds took{};
};

class PamTest : public ::testing::Test {
 protected:
  void StartAgent() {
    ASSERT_EQ(f_.Provision(), 0);
    f_.StartAgent();
    ASSERT_EQ(f_.WaitForStartupEnded(10s), "start-up done");
  }
  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  // Runs `operations` for `user` through the module with `options`; the password is typed at
  // PAM's prompt.
  PamRun Pam(const std::string& user, const std::string& password,
             const std::string& options = "timeout=5",
             const std::vector<std::string>& operations = {"authenticate"}) {
    const std::string services = f_.programdata() + "/pam.d";
    std::filesystem::create_directories(services);
    const std::string module = ORRA_PAM_MODULE_PATH;
    std::ofstream(services + "/" + kService)
        << "auth required " << module << " " << options << "\naccount required " << module << "\n";
    std::vector<std::string> args = {"-v", kService, user};
    args.insert(args.end(), operations.begin(), operations.end());
    PamRun run;
    const auto start = std::chrono::steady_clock::now();
    run.status = f_.RunProgram("/usr/bin/pamtester", args,
                               {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1",
                                "PAM_WRAPPER_SERVICE_DIR=" + services, "LC_ALL=C"},
                               password + "\n", &run.output);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return run;
  }

  AgentFixture f_;
};

// Offline and without stored records, the agent cannot decide: another module may (pam_unix
// stacked after). The reserved names are refused as unknown users without asking anyone.
TEST_F(PamTest, AnOfflineAgentWithoutRecordsLetsTheNextModuleDecide) {
  StartAgent();
  PamRun alice = Pam("alice", "secret-pw");
  EXPECT_EQ(alice.status, 1) << alice.output;
  EXPECT_NE(alice.output.find(kAuthInfoUnavailable), std::string::npos) << alice.output;

  PamRun guest = Pam("GUEST", "secret-pw");
  EXPECT_EQ(guest.status, 1) << guest.output;
  EXPECT_NE(guest.output.find(kUserUnknown), std::string::npos) << guest.output;
}

TEST_F(PamTest, AStoppedAgentIsUnavailableWithinTheTimeout) {
  ASSERT_EQ(f_.Provision(), 0);
  PamRun run = Pam("alice", "secret-pw", "timeout=2");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(kAuthInfoUnavailable), std::string::npos) << run.output;
  EXPECT_LT(run.took, 2s);
}

// The agent online against the simulator with directory users: the module's answers for each
// kind of user, the stored records offline, the events at the cloud, and no secret in any log.
class PamOnlineTest : public PamTest {
 protected:
  static constexpr const char* kPassword = "Correct-Horse-42";

  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    sim_.TrustFromThisProcess();
    ASSERT_EQ(sim_.Provision({"--status", "init"}), 0);
    f_.Write("test_backoff_unit_ms", "100");
    f_.Write("test_answer_wait_ms", "1000");
    f_.Write("test_upload_pause_ms", "100");
    ASSERT_EQ(sim_.AddUser("alice", "u-alice", {"--password", kPassword}), 0);
    ASSERT_EQ(sim_.AddUser("dora", "u-dora", {"--password", kPassword, "--status", "Disabled"}), 0);
    f_.StartAgent();
    ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 20s)) << f_.Read("log/service.log");
    ASSERT_TRUE(f_.WaitForLog("Verifier db ready", 10s));
  }

  // The sentences of the activity events the simulator received.
  std::string UploadedEvents() const {
    std::string events;
    for (const std::string& line : sim_.Journal()) {
      if (line.find("\"log\"") != std::string::npos) events += line + "\n";
    }
    return events;
  }

  CloudSimulator sim_{f_};
};

TEST_F(PamOnlineTest, EachKindOfUserGetsTheResultAdministratorsExpect) {
  PamRun alice = Pam("alice", kPassword);
  EXPECT_EQ(alice.status, 0) << alice.output;
  EXPECT_NE(alice.output.find("successfully authenticated"), std::string::npos) << alice.output;

  PamRun wrong = Pam("alice", "not-the-password");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.output.find("Authentication failure"), std::string::npos) << wrong.output;

  PamRun nobody = Pam("nobody", kPassword);
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.output.find(kUserUnknown), std::string::npos) << nobody.output;

  PamRun dora = Pam("dora", kPassword);
  EXPECT_EQ(dora.status, 1);
  EXPECT_NE(dora.output.find("Authentication failure"), std::string::npos) << dora.output;
  EXPECT_NE(dora.output.find("disabled in the directory"), std::string::npos) << dora.output;

  // Every attempt reaches the cloud as an event naming the user and the machine.
  EXPECT_TRUE(Eventually([&] {
    const std::string events = UploadedEvents();
    return events.find("alice has signed in to") != std::string::npos &&
           events.find("alice has failed to sign in to") != std::string::npos &&
           events.find("dora has failed to sign in to") != std::string::npos;
  })) << UploadedEvents();

  // Neither the password nor anything of it reaches the agent's log or the module's.
  const std::string logs = f_.Read("log/service.log") + alice.output + wrong.output + dora.output;
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
  EXPECT_EQ(logs.find("not-the-password"), std::string::npos);
}

TEST_F(PamOnlineTest, OfflineTheStoredRecordsSignPeopleIn) {
  ASSERT_EQ(Pam("alice", kPassword).status, 0);  // the agent stores alice's record
  ASSERT_EQ(f_.RunTool("orra-logon", {"call", "set_connected", R"({"connected":false})"}), 0);
  PamRun offline = Pam("alice", kPassword);
  EXPECT_EQ(offline.status, 0) << offline.output;
  EXPECT_TRUE(f_.WaitForLog("fallback to get db user data", 5s));
}

}  // namespace
}  // namespace orra::e2e

#endif
