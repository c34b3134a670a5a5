// The agent binary and its secrets: an older data folder is migrated at start, the running
// agent holds its secret pages locked and out of core dumps, and no secret reaches a log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/encoding.h"
#include "harness.h"
#include "log/entry_sink.h"
#include "online_agent.h"
#include "vault/crypto.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

TEST(Secrets, VersionTwoFolderIsMigratedAtStartAndLeftAloneAfterwards) {
  AgentFixture f;
  ASSERT_EQ(f.Provision({"--config-version", "2"}), 0);
  const std::string key2 = f.Read("key2");
  const std::string private_key = f.Read("private.key");
  ASSERT_FALSE(key2.empty());
  ASSERT_FALSE(f.Read("k2").size());

  f.StartAgent();
  ASSERT_TRUE(f.WaitForLog("Update ConfigUpdater success from 2 to 4", 10s));
  f.StopAgent();
  const std::string log = f.Read("log/service.log");
  EXPECT_LT(log.find("Do Updater_2_3"), log.find("Do Updater_3_4"));
  EXPECT_EQ(f.Read("config_version"), "4");
  EXPECT_EQ(f.Read("k2"), key2);
  EXPECT_FALSE(std::filesystem::exists(f.File("key2")));
  EXPECT_EQ(f.Read("file_protection"), "agent");
  const std::string sealed = f.Read("private.key");
  EXPECT_EQ(sealed.size(), 12 + private_key.size() + 16);
  auto opened = vault::Decrypt(sealed, key2);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, private_key);

  f.StartAgent();
  ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
  f.StopAgent();
  EXPECT_EQ(f.Read("private.key"), sealed) << "a folder at 4 is left alone";
  EXPECT_EQ(f.Read("k2"), key2);
}

// Sums a field of /proc/<pid>/status in kB.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST(Secrets, PoolPagesAreLockedAndKeptOutOfCoreDumps) {
  AgentFixture f;
  ASSERT_EQ(f.Provision(), 0);
  f.StartAgent();
  ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
  const pid_t pid = f.agent_pid();
  EXPECT_GE(StatusKb(pid, "VmLck"), 40) << "ten locked pages";

  // Every locked mapping is also marked "dd" (do not dump).
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  long locked_kb = 0;
  int locked_without_dd = 0;
  long current_locked = 0;
  while (std::getline(smaps, line)) {
    if (line.rfind("Locked:", 0) == 0) current_locked = std::stol(line.substr(7));
    if (line.rfind("VmFlags:", 0) == 0) {
      if (current_locked > 0) {
        locked_kb += current_locked;
        if (line.find(" dd") == std::string::npos) ++locked_without_dd;
      }
      current_locked = 0;
    }
  }
  EXPECT_GE(locked_kb, 40);
  EXPECT_EQ(locked_without_dd, 0);
  f.StopAgent();
}

// The whole story with known secrets, every component at its most talkative level; afterwards
// no log file and nothing the agent wrote to its standard output or error holds any of them, as
// text, hex in either case or Base64 in either alphabet.
class NoSecretInLogsTest : public ::testing::Test {
 protected:
  static constexpr const char* kAlicePassword = "Correct-Horse-Battery-7731";
  static constexpr const char* kWrongPassword = "Tr0ub4dor-and-3-Wrong";
  static constexpr const char* kBobPassword = "Purple-Monkey-Dishwasher-55";

  // A name for the report and the secret's bytes.
  using Secret = std::pair<std::string, std::string>;

  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  std::string Logon(std::vector<std::string> args, const std::string& passwords = "") {
    return LogonOutput(f_, std::move(args), passwords);
  }
  int Sim(const std::vector<std::string>& args) { return sim_.Run(args); }
  int SimState(std::vector<std::string> args) {
    args.insert(args.end(), {"--state", sim_.state(), "--tenant", "tenant-demo"});
    return f_.RunTool("orra-cloud-sim", args);
  }
  std::string Log() const { return f_.Read("log/service.log"); }
  bool Uploaded(const std::string& sentence) const {
    for (const std::string& line : sim_.Journal()) {
      if (line.find("\"log\"") != std::string::npos && line.find(sentence) != std::string::npos)
        return true;
    }
    return false;
  }

  // Every secret of the story, as bytes: what the directory and the simulated cloud hold (the
  // device key is k2, the r key the one get_random_key hands out), the device's private key from
  // the data folder, and what the people typed.
  std::vector<Secret> Secrets() {
    std::vector<Secret> out = {{"alice's password", kAlicePassword},
                               {"a mistyped password", kWrongPassword},
                               {"bob's password", kBobPassword}};
    auto decoded = [&](const std::string& name, const std::string& text, bool hex) {
      auto bytes = hex ? crypto::HexDecode(text) : crypto::Base64Decode(text);
      EXPECT_TRUE(bytes.has_value()) << name;
      if (bytes) out.push_back({name, *bytes});
    };
    const auto state = nlohmann::json::parse(ReadText(sim_.state()));
    for (const auto& [tenant, content] : state["tenants"].items()) {
      for (const auto& device : content["devices"]) {
        decoded("the master key", device["master_key"], false);
        decoded("the device key", device["device_key"], false);
        decoded("the r key", device["r_key"], false);
      }
      for (const auto& user : content["users"]) {
        const std::string who = user["username"].get<std::string>() + "'s ";
        decoded(who + "SRP verifier", user["srp_verifier"], true);
        decoded(who + "SRP salt", user["srp_salt"], true);
        out.push_back({who + "TOTP key", user["totp_key"]});
      }
    }
    auto pem = vault::Decrypt(f_.Read("private.key"), f_.Read("k2"));
    EXPECT_TRUE(pem.has_value()) << "the device's private key";
    if (pem) {
      out.push_back({"the device private key (PEM)", *pem});
      std::string body;
      std::istringstream lines(*pem);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("-----", 0) != 0) body += line;
      }
      decoded("the device private key (DER)", body, false);
    }
    return out;
  }

  AgentFixture f_;
  CloudSimulator sim_{f_};
};

// The forms a secret's bytes could take in a text; forms too short to be telling are left out.
std::vector<std::pair<std::string, std::string>> Forms(const std::string& bytes) {
  std::string hex = crypto::HexEncode(bytes);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
  std::string b64 = crypto::Base64Encode(bytes);
  std::string url = b64;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  // Unpadded, so a form cut differently still matches.
  while (!url.empty() && url.back() == '=') url.pop_back();
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  std::vector<std::pair<std::string, std::string>> forms = {
      {"text", bytes}, {"hex", hex}, {"HEX", upper}, {"base64", b64}, {"base64url", url}};
  std::erase_if(forms, [](const auto& form) { return form.second.size() < 8; });
  return forms;
}

// "<secret> as <form> in <where>" for each secret found in one of `texts`.
std::vector<std::string> Leaks(const std::vector<std::pair<std::string, std::string>>& secrets,
                               const std::map<std::string, std::string>& texts) {
  std::vector<std::string> found;
  for (const auto& [name, bytes] : secrets) {
    for (const auto& [form, value] : Forms(bytes)) {
      for (const auto& [where, text] : texts) {
        if (text.find(value) != std::string::npos)
          found.push_back(name + " as " + form + " in " + where);
      }
    }
  }
  return found;
}

TEST_F(NoSecretInLogsTest, TheWholeStoryLeavesNoSecretInAnyLog) {
  ASSERT_NO_FATAL_FAILURE(PrepareOnlineDevice(f_, sim_, {"alice", "bob"}));
  std::string levels;
  for (const std::string& name : log::Components()) levels += name + "=5\n";
  f_.Write("component.debug", levels);
  ASSERT_EQ(sim_.AddUser("alice", "u-alice",
                         {"--password", kAlicePassword, "--totp-key", "JBSWY3DPEHPK3PXPALICE"}),
            0);
  ASSERT_EQ(sim_.AddUser("bob", "u-bob",
                         {"--password", kBobPassword, "--totp-key", "KRUGKIDROVUWG2ZAMJ"}),
            0);

  // Approval; the remote sync stores the records of the machine's two accounts.
  f_.StartAgent();
  ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 20s)) << Log();
  ASSERT_TRUE(f_.WaitForLog("Insert 'bob' into db done", 10s)) << Log();

  // Online: a mistyped password, then the right one, the r key and an event.
  const std::string online = Logon(
      {"login", "alice", "login", "alice", "call", "get_random_key", "{}", "call", "add_activity",
       R"({"level":1,"log_time":1700000000123,"actor":"alice",)"
       R"("event":"user_login_succeeded","display_args":["alice","PC-E2E"]})"},
      std::string(kWrongPassword) + "\n" + kAlicePassword + "\n");
  ASSERT_NE(online.find(R"({"success":true,"data":{"key":")"), std::string::npos) << online;

  // The cloud goes away: the stored records sign alice and bob in.
  ASSERT_EQ(Sim({"refuse"}), 0);
  ASSERT_EQ(Sim({"drop"}), 0);
  ASSERT_TRUE(Eventually([&] {
    return Logon({"call", "check_websocket_connected"}).find("\"ready\":false") !=
           std::string::npos;
  }));
  EXPECT_EQ(Logon({"login", "alice", "login", "bob"},
                  std::string(kAlicePassword) + "\n" + kBobPassword + "\n"),
            "login ok user_id=u-alice\nlogin ok user_id=u-bob\n");
  EXPECT_TRUE(f_.WaitForLog("fallback to get db user data", 5s));

  // Back online; bob is disabled in the directory and the change is announced.
  ASSERT_EQ(Sim({"reset"}), 0);
  ASSERT_TRUE(Eventually([&] {
    return Logon({"call", "check_websocket_connected"}).find("\"ready\":true") != std::string::npos;
  }));
  ASSERT_EQ(SimState({"user-set", "--username", "bob", "--status", "Disabled"}), 0);
  ASSERT_EQ(Sim({"push", "--channel", "userChangedEvent", "--data",
                 R"({"id":"u-bob","username":"bob","event":"update","meta":"","version":2})"}),
            0);
  EXPECT_TRUE(Eventually([&] { return Uploaded("bob has been disabled on"); })) << Log();
  EXPECT_EQ(Logon({"login", "bob"}, std::string(kBobPassword) + "\n"),
            "login refused step=1 code=8 reason=\"user disabled\"\n");
  EXPECT_TRUE(Eventually([&] { return Uploaded("alice has signed in to"); }));
  EXPECT_LT(f_.StopAgent(), 5s);

  const auto secrets = Secrets();
  ASSERT_GE(secrets.size(), 14u);
  std::map<std::string, std::string> texts = {
      {"the agent's standard output and error", ReadText(f_.programdata() + "/agent.out")}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f_.File("log"))) {
    if (entry.is_regular_file()) texts[entry.path().string()] = ReadText(entry.path());
  }
  // The log lines the agent sent to the cloud.
  for (const std::string& line : sim_.Journal()) {
    if (line.find(R"("channel":"deviceLog")") != std::string::npos)
      texts["the cloud's copy"] += line;
  }
  ASSERT_GT(texts[f_.File("log/service.log")].size(), 1000u) << "the agent logged its story";
  EXPECT_THAT(Leaks(secrets, texts), ::testing::IsEmpty());

  // The scan itself: the r key the logon client was given is found in its output, and a
  // verifier in the simulator's state.
  EXPECT_THAT(Leaks(secrets, {{"logon", online}, {"state", ReadText(sim_.state())}}),
              ::testing::IsSupersetOf(
                  {"the r key as base64 in logon", "alice's SRP verifier as HEX in state"}));
}

}  // namespace
}  // namespace orra::e2e
