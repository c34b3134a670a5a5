// `orra-agent check` on a working device, then with one fault injected at a time: each fault is
// named, with a fix, and nothing else is blamed for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "harness.h"
#include "online_agent.h"
#include "platform/testing/scoped_umask.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct CheckOutcome {
  int status = -1;
  std::string output;
  std::map<std::string, std::string> verdicts;  // check -> "ok", "problem", "note"
  std::map<std::string, std::string> fixes;

  std::set<std::string> Problems() const {
    std::set<std::string> out;
    for (const auto& [check, verdict] : verdicts) {
      if (verdict == "problem") out.insert(check);
    }
    return out;
  }
};

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the test writes into the data folder is owner-only, as the agent's own files are.
    platform::testing::ScopedUmask umask(077);
    ASSERT_NO_FATAL_FAILURE(PrepareOnlineDevice(f_, sim_, {}));
    f_.StartAgent();
    ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 20s)) << f_.Read("log/service.log");
    // The status file has caught up with the connection.
    ASSERT_TRUE(Eventually(
        [&] { return f_.Read("agent_status.json").find("\"online\":true") != std::string::npos; }));
  }
  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  CheckOutcome Check() {
    CheckOutcome out;
    std::string both;
    out.status = f_.RunTool("orra-agent", {"check", "--json"}, &both);
    out.output = both;
    // Log lines of the code it calls go to standard error, after the object or before it.
    const size_t start = both.find("{\"version\"");
    if (start == std::string::npos) return out;
    auto json =
        nlohmann::json::parse(both.substr(start, both.find('\n', start) - start), nullptr, false);
    if (json.is_discarded()) return out;
    for (const auto& c : json["checks"]) {
      out.verdicts[c["check"]] = c["status"];
      if (c["fix"].is_string()) out.fixes[c["check"]] = c["fix"];
    }
    return out;
  }

  AgentFixture f_;
  CloudSimulator sim_{f_};
};

TEST_F(CheckTest, NamesEachInjectedFaultAndNothingElse) {
  const CheckOutcome healthy = Check();
  EXPECT_EQ(healthy.status, 0) << healthy.output;
  for (const char* check : {"agent", "socket", "data folder", "dns", "tcp", "tls", "clock",
                            "device status", "last connection", "disk space"}) {
    EXPECT_EQ(healthy.verdicts.count(check) ? healthy.verdicts.at(check) : "absent", "ok")
        << check << "\n"
        << healthy.output;
  }

  const std::string domain = f_.Read("domain");
  const std::string socket = f_.programdata() + "/agent.sock";
  const std::string trusted = getenv("SSL_CERT_FILE");
  struct Fault {
    std::string name;
    std::function<void()> inject;
    std::function<void()> undo;
    std::set<std::string> named;
  };
  const Fault faults[] = {
      {"skewed clock",
       [&] {
         ASSERT_EQ(sim_.Run({"clock", "--offset-s", "3600"}), 0);
       },
       [&] {
         ASSERT_EQ(sim_.Run({"clock", "--offset-s", "0"}), 0);
       },
       {"clock"}},
      {"untrusted CA",
       [&] { setenv("SSL_CERT_FILE", (f_.programdata() + "/no-ca.pem").c_str(), 1); },
       [&] { setenv("SSL_CERT_FILE", trusted.c_str(), 1); },
       {"tls"}},
      // The agent keeps the connection it has; the check dials what the key says now.
      {"unreachable cloud",
       [&] { f_.Write("domain", "127.0.0.1:1"); },
       [&] { f_.Write("domain", domain); },
       {"tcp"}},
      // The listening socket moves aside; a plain file takes its name.
      {"file in the socket's place",
       [&] {
         fs::rename(socket, socket + ".aside");
         std::ofstream(socket) << "not a socket";
       },
       [&] { fs::rename(socket + ".aside", socket); },
       {"agent", "socket"}},
      {"stopped agent", [&] { f_.StopAgent(); }, [] {}, {"agent"}},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    ASSERT_NO_FATAL_FAILURE(fault.inject());
    const CheckOutcome found = Check();
    EXPECT_EQ(found.status, 1) << found.output;
    EXPECT_EQ(found.Problems(), fault.named) << found.output;
    for (const std::string& check : fault.named) EXPECT_TRUE(found.fixes.count(check)) << check;
    ASSERT_NO_FATAL_FAILURE(fault.undo());
  }
}

TEST_F(CheckTest, SocketOwnedByAnotherUserIsNamed) {
  // Only root can hand a file to another user; the verdict itself is shown for every owner in
  // the unit tests of the checks.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the socket's owner";
  ASSERT_EQ(chown((f_.programdata() + "/agent.sock").c_str(), 65534, 65534), 0);
  const CheckOutcome found = Check();
  EXPECT_EQ(found.status, 1);
  EXPECT_EQ(found.Problems(), std::set<std::string>{"socket"}) << found.output;
}

TEST_F(CheckTest, TextNamesTheProblemAndItsFix) {
  f_.StopAgent();
  std::string output;
  EXPECT_EQ(f_.RunTool("orra-agent", {"check"}, &output), 1);
  EXPECT_THAT(output, ::testing::HasSubstr("PROBLEM  agent: the agent is not running\n"
                                           "         fix: systemctl start orra-agent"));
  EXPECT_THAT(output, ::testing::HasSubstr("1 problem found\n"));
}

}  // namespace
}  // namespace orra::e2e
