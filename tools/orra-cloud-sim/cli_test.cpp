// The orra-cloud-sim program as scripts use it: serve, state commands and live commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "cloud/connection.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"
#include "cloud/testing/read_within.h"
#include "cloud/testing/test_keys.h"
#include "core/files.h"
#include "crypto/encoding.h"
#include "sim_state.h"

// Passed to posix_spawn, so the served child inherits PROGRAMDATA and the rest of the test's
// environment.
extern char** environ;

namespace orra::cloudsim {
namespace {

using ::orra::base::testing::IsOk;

using ::testing::HasSubstr;

// Full path of the built simulator; every command in these tests runs it as a child.
const std::string kSim = std::string(ORRA_BIN_DIR) + "/orra-cloud-sim";

// Runs the program to its end; returns its exit code and standard output.
std::pair<int, std::string> RunSim(const std::string& args) {
  // Goes through the shell, so quoted arguments such as the --data JSON are split by shell rules;
  // standard error is merged into the returned text.
  FILE* out = popen((kSim + " " + args + " 2>&1").c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), out)) > 0) text.append(buf, n);
  // The exit code, or -1 if the child did not exit normally.
  const int status = pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Each test gets a fresh temp folder, used as PROGRAMDATA, as the state file's parent and as the
// serve directory. A service started by Serve is sent SIGTERM at teardown.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PROGRAMDATA", dir_.c_str(), 1);  // no configuration of this machine applies
    state_ = (dir_ / "state.json").string();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits up to five seconds for the child to be reaped, so it does not outlive the test.
      base::testing::Eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; },
                                std::chrono::seconds(5));
    }
  }

  // Starts `serve` and waits for its port file.
  uint16_t Serve() {
    // No --port is passed, so the service picks a free port and reports it in DIR/port.
    const std::string port_file = (dir_ / "port").string();
    std::vector<std::string> args = {kSim, "serve", "--state", state_, "--dir", dir_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv points into args, which stays alive for the call; kSim is a full path, so no PATH
    // search is needed.
    EXPECT_EQ(posix_spawn(&pid_, kSim.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Polls for the port file, whose appearance counts as the service being ready.
    base::testing::Eventually([&] { return core::IsFileExist(port_file); });
    auto text = core::ReadFileToBytes(port_file);
    // 0 stands for no port file, and the caller asserts on it.
    return text ? static_cast<uint16_t>(std::stoi(*text)) : 0;
  }

  // Declared before dir_, which is initialised from it, so this member order matters.
  base::testing::TempFolder temp_{"orra-sim-cli"};
  const std::filesystem::path dir_ = temp_.path();
  std::string state_;
  // -1 means no service was started, and TearDown then skips the kill.
  pid_t pid_ = -1;
};

// Covers state edits made before serving, a TLS device connection that trusts the simulator's own
// CA, a status change picked up live, a user lookup, and the live push, sessions and journal
// commands.
TEST_F(CliTest, ServesStateChangesAndLiveCommands) {
  EXPECT_EQ(RunSim("--help").first, 0);
  EXPECT_THAT(RunSim("--help").second, HasSubstr("serve --state FILE --dir DIR"));

  const auto keys = cloud::testing::MakeDeviceKeyPair();
  ASSERT_THAT(
      UpdateState(state_,
                  [&](SimState& s) -> base::Error {
                    // One staged device with no UUID yet, holding the test key pair's public key.
                    s.tenants["t"].devices.push_back(
                        {"", keys.public_key_pem, crypto::Base64Encode(std::string(16, 'k')),
                         crypto::Base64Encode(std::string(32, 'm')), "", "staged"});
                    return {};
                  }),
      IsOk());
  // Creates carol with id u-9 and a password, so the lookup below finds a pbkdf2-sha256 verifier
  // for her.
  auto set = RunSim("user-set --state " + state_ +
                    " --tenant t --username carol --id u-9 --password pw --status Active");
  ASSERT_EQ(set.first, 0) << set.second;
  EXPECT_EQ(RunSim("license --state " + state_ + " --tenant t --assign u-9").first, 0);
  // Removing a user that does not exist must fail.
  EXPECT_NE(RunSim("user-remove --state " + state_ + " --tenant t --username nobody").first, 0);

  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  // Clients trust the CA that serve wrote into DIR.
  setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  auto conn = cloud::GetConnection("UUID-1", "t", "localhost:" + std::to_string(port),
                                   keys.private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  // The unbound device took the UUID of its first verified connection.
  EXPECT_EQ(LoadState(state_)->tenants["t"].devices[0].uuid, "UUID-1");

  // A state change is seen by the running service.
  EXPECT_EQ(RunSim("device-status --state " + state_ + " --tenant t --status updated").first, 0);
  // An empty deviceStatus request is answered with the status that device-status set while the
  // service was running.
  ASSERT_THAT(
      (*conn)->WriteMessage(cloud::MessageType::kText, R"({"channel":"deviceStatus","data":{}})"),
      IsOk());
  EXPECT_EQ(cloud::testing::ReadWithin(**conn)->data,
            R"({"channel":"deviceStatus","data":{"status":"updated"}})");

  ASSERT_THAT(
      (*conn)->WriteMessage(
          cloud::MessageType::kText,
          R"({"channel":"user","data":{"users":[{"id":"u-9","version":0}],"idType":"ID"}})"),
      IsOk());
  auto answer = cloud::protocol::DecodeMessage(cloud::testing::ReadWithin(**conn)->data);
  auto infos = base::json::Decode<cloud::protocol::UserInfos>(answer->data.text);
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->users.size(), 1u);
  // The --password option stored a verifier rather than the password, and the earlier license
  // command marked u-9 as licensed.
  EXPECT_EQ(infos->users[0].hashType, "pbkdf2-sha256");
  EXPECT_EQ(infos->users[0].srpVerifier.empty(), false);
  EXPECT_TRUE(infos->users[0].license);

  auto sessions = RunSim("sessions --dir " + dir_.string());
  EXPECT_THAT(sessions.second, HasSubstr(R"("device":"UUID-1")"));
  // push delivers the JSON to the connected device, which receives it as its next message.
  auto push = RunSim("push --dir " + dir_.string() + R"( --channel error --data '{"code":5}')");
  ASSERT_EQ(push.first, 0) << push.second;
  EXPECT_EQ(cloud::testing::ReadWithin(**conn)->data, R"({"channel":"error","data":{"code":5}})");
  // Malformed --data is rejected by the command itself before anything is sent.
  EXPECT_NE(RunSim("push --dir " + dir_.string() + " --channel error --data '{bad'").first, 0);

  // Messages the service received are recorded as message events in the journal.
  EXPECT_THAT(RunSim("journal --dir " + dir_.string()).second, HasSubstr(R"("event":"message")"));
}

}  // namespace
}  // namespace orra::cloudsim
