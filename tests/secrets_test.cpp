// The agent binary and its secrets: an older data folder is migrated at start, and the running
// agent holds its secret pages locked and out of core dumps.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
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

}  // namespace
}  // namespace orra::e2e
