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

}  // namespace
}  // namespace orra::e2e

#endif
