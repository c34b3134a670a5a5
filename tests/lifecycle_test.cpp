// The agent binary on a provisioned data folder: start-up, stop and what they leave behind.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>

#include "base/text.h"
#include "core/version.h"
#include "harness.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

// The test expects one start and stop to move device_status from newly_installed to reboot_needed
// during start-up and to init on stop, and it checks the files start-up leaves behind.
TEST(Lifecycle, FirstStartAndStopAdvanceTheInstallStatusAndLogInLayout) {
  AgentFixture f;
  ASSERT_EQ(f.Provision(), 0);
  // A stale installer is planted so the check below can show that start-up removes the whole
  // installers folder, not just empty folders.
  f.Write("installers/old/package.deb", "stale");
  f.StartAgent();
  ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
  // A zero wait is enough because WaitForStartupEnded has already returned, so these lines must
  // already be in the log.
  EXPECT_TRUE(f.WaitForLog("Service start with status 'newly_installed'", 0s));
  EXPECT_TRUE(f.WaitForLog("SetDeviceStatus reboot_needed", 0s));
  EXPECT_EQ(f.Read("device_status"), "reboot_needed");
  EXPECT_FALSE(std::filesystem::exists(f.File("installers")));
  EXPECT_TRUE(std::filesystem::exists(f.File("activity.db")));
  // Masking with perms::all drops the setuid, setgid and sticky bits, so random.db must be exactly
  // mode 0600.
  EXPECT_EQ(
      std::filesystem::status(f.File("random.db")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(f.LogonSocketAccepts()) << "ready only once the logon socket listens";
  // StopAgent returns how long the stop took, which must stay under 5.5 s.
  EXPECT_LT(f.StopAgent(), 5500ms);
  EXPECT_EQ(f.Read("device_status"), "init");

  const std::string log = f.Read("log/service.log");
  // For a log of CR LF terminated lines, Split yields one piece per line plus a trailing empty
  // piece; for example "a\r\nb\r\n" gives {"a", "b", ""}. At least three pieces therefore means at
  // least two lines.
  const std::vector<std::string> lines = base::Split(log, "\r\n");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "") << "every line ends in CR LF";
  // The last piece is skipped because it is the empty tail. A '\n' inside any other piece would
  // mean a line ended in a bare LF.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find('\n'), std::string::npos) << lines[i];
  }
  // The dots are escaped so the version matches literally; for example, 1.2.3 becomes 1\.2\.3.
  const std::string version =
      std::regex_replace(std::string(core::kAgentVersion), std::regex(R"([.])"), R"(\.)");
  // regex_match must cover the whole first line: an RFC 3339 time ending in Z or a ±hh:mm offset,
  // level info, the banner, and service.cpp with any line number.
  const std::regex banner(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info )re"
      R"re(msg="====== Start service: )re" +
      version + R"re( ======" func=run file="service\.cpp:\d+")re");
  EXPECT_TRUE(std::regex_match(lines[0], banner)) << lines[0];
  // Substring searches are used here because the stop lines may appear anywhere after the banner.
  EXPECT_NE(log.find("msg=\"Service stopping ...\" func=Stop"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("msg=\"====== Stop service: {} ======\"", core::kAgentVersion)),
            std::string::npos);
}

// Each signal gets a fresh fixture so that one stop cannot affect the next.
TEST(Lifecycle, EveryStopSignalStopsTheAgentCleanly) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    AgentFixture f;
    ASSERT_EQ(f.Provision(), 0);
    f.StartAgent();
    ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
    f.StopAgent(signal);
    // If the agent left a signal unhandled, WIFEXITED would be false, because the process would
    // have been killed by the signal.
    EXPECT_TRUE(WIFEXITED(f.stop_status()) && WEXITSTATUS(f.stop_status()) == 0)
        << strsignal(signal) << ": wait status " << f.stop_status();
    EXPECT_TRUE(
        f.WaitForLog(fmt::format("====== Stop service: {} ======", core::kAgentVersion), 0s))
        << strsignal(signal);
    EXPECT_EQ(f.Read("device_status"), "init") << strsignal(signal);
  }
}

// Without the log folder, start-up gives up but the process stays alive. device_status stays
// newly_installed, and the error goes to agent.out two levels above the data folder.
TEST(Lifecycle, WithoutLogFolderTheAgentIdlesAndStillStops) {
  AgentFixture f;
  ASSERT_EQ(f.Provision(), 0);
  std::filesystem::remove_all(f.File("log"));
  f.StartAgent();
  EXPECT_EQ(f.WaitForStartupEnded(10s), "idle: no log folder");
  EXPECT_TRUE(f.AgentRunning()) << "idle, not gone";
  EXPECT_EQ(f.Read("device_status"), "newly_installed") << "start-up stopped before the status";
  EXPECT_LT(f.StopAgent(), 2s);
  EXPECT_NE(f.Read("../../agent.out").find("InitStdErrFile failed"), std::string::npos);
}

TEST(Lifecycle, BadConfigVersionStopsStartup) {
  // The empty string stands for a missing config_version file; "4\n" is content the migration
  // rejects.
  for (const char* version : {"", "4\n"}) {
    AgentFixture f;
    ASSERT_EQ(f.Provision(), 0);
    // An empty version removes the file rather than writing an empty one.
    if (*version) {
      f.Write("config_version", version);
    } else {
      std::filesystem::remove(f.File("config_version"));
    }
    f.StartAgent();
    EXPECT_EQ(f.WaitForStartupEnded(10s), "idle: configuration migration failed")
        << '"' << version << '"';
    EXPECT_TRUE(f.WaitForLog("updater.ConfigUpdater failed", 0s));
    EXPECT_TRUE(f.AgentRunning());
    EXPECT_EQ(f.Read("device_status"), "newly_installed");
    f.StopAgent();
  }
}

}  // namespace
}  // namespace orra::e2e
