#include "agent/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/device_status.h"
#include "core/syslock.h"
#include "core/testing/temp_data_folder.h"

namespace orra::agent {
namespace {

using namespace std::chrono_literals;
using core::testing::TempDataFolder;

// Which workers a start-up ran, and the steps it took.
struct Probe {
  std::atomic<int> ipc{0}, websocket{0}, sync{0};
  std::atomic<bool> quit{false}, users_deleted{false}, verifier_destroyed{false};
};

StartupHooks ProbeHooks(Probe& p, bool signature_changed) {
  StartupHooks h;
  auto worker = [](std::atomic<int>& counter) {
    return [&counter](std::stop_token stop) {
      ++counter;
      base::SleepFor(std::chrono::hours(1), stop);
    };
  };
  h.install_config_steps = [](core::ConfigUpdater&) {};
  h.init_random_db = [] { return base::Error(); };
  h.init_activity_db = [] { return base::Error(); };
  h.check_device_signature = [signature_changed]() -> base::Result<bool> {
    return signature_changed;
  };
  h.do_quit = [&p] { p.quit = true; };
  h.delete_all_random_users = [&p] {
    p.users_deleted = true;
    return base::Error();
  };
  h.destroy_verifier_db = [&p] {
    p.verifier_destroyed = true;
    return base::Error();
  };
  h.update_if_agent_upgraded = [] {};
  h.ipc_thread = worker(p.ipc);
  h.websocket_threads = worker(p.websocket);
  h.sync_thread = worker(p.sync);
  return h;
}

// A data folder as the installer leaves it, with the given device status.
void Installed(const TempDataFolder& folder, const std::string& status) {
  folder.Write("config_version", "4");
  folder.Write("device_status", status);
}

// Polls `cond`; the bound only guards against a hang, so it is generous for loaded machines.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Every scenario stops the process-wide abort scope, so each runs in its own child process.
class ProgramDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProgramDeathTest, StartupStatusDecidesTheWorkers) {
  const struct {
    const char* status;
    bool cloud_threads;
    const char* after_start;
  } cases[] = {
      {"newly_installed", true, "reboot_needed"},
      {"reboot_needed", true, "init"},
      {"approved", true, "approved"},
      {"removed", false, "removed"},
      {"uninstalling", false, "uninstalling"},
      {"device_uuid_duplicated", false, "device_uuid_duplicated"},
      {"device_signature_changed", false, "device_signature_changed"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          TempDataFolder folder;
          Installed(folder, c.status);
          Probe probe;
          program p(ProbeHooks(probe, false));
          if (p.Start().failed()) _exit(20);
          if (!Eventually([&] { return probe.ipc == 1; })) _exit(10);
          if (c.cloud_threads) {
            if (!Eventually([&] { return probe.websocket == 1 && probe.sync == 1; })) _exit(11);
          } else {
            std::this_thread::sleep_for(100ms);  // a wrongly started worker has counted by now
            if (probe.websocket + probe.sync != 0) _exit(11);
          }
          if (folder.Read("device_status") != c.after_start) _exit(12);
          if (p.Stop().failed()) _exit(21);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.status;
  }
}

TEST_F(ProgramDeathTest, ChangedSignatureRestoresTheMachineAndStillStartsTheCloudThreads) {
  EXPECT_EXIT(
      {
        TempDataFolder folder;
        Installed(folder, "approved");
        Probe probe;
        program p(ProbeHooks(probe, true));
        if (p.Start().failed()) _exit(20);
        if (!Eventually([&] { return probe.sync == 1; })) _exit(10);
        if (!probe.quit || !probe.users_deleted || !probe.verifier_destroyed) _exit(11);
        if (folder.Read("device_status") != "device_signature_changed") _exit(12);
        if (p.Stop().failed()) _exit(21);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProgramDeathTest, StopIsBoundedWhenAWorkerIgnoresIt) {
  EXPECT_EXIT(
      {
        TempDataFolder folder;
        Installed(folder, "reboot_needed");
        Probe probe;
        StartupHooks hooks = ProbeHooks(probe, false);
        hooks.sync_thread = [&probe](std::stop_token) {
          ++probe.sync;
          std::this_thread::sleep_for(1h);  // never looks at the stop token
        };
        program p(std::move(hooks), 300ms);
        if (p.Start().failed()) _exit(20);
        if (!Eventually([&] { return probe.sync == 1; })) _exit(10);
        const auto start = std::chrono::steady_clock::now();
        if (p.Stop().failed()) _exit(21);
        if (std::chrono::steady_clock::now() - start > 10s) _exit(11);  // bounded, not 1 h
        if (folder.Read("device_status") != "init") _exit(12);
        const std::string log = folder.Read("log/service.log");
        if (log.find("level=warning msg=\"stopping service timeout\"") == std::string::npos)
          _exit(13);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProgramDeathTest, FailedStartupStaysIdleAndStopsCleanly) {
  const struct {
    const char* name;
    std::function<void(TempDataFolder&)> prepare;
    const char* message;  // in service.log, or standard output when there is no log
  } cases[] = {
      {"no config_version", [](TempDataFolder&) {}, "updater.ConfigUpdater failed"},
      {"bad config_version", [](TempDataFolder& f) { f.Write("config_version", "4\n"); },
       "updater.ConfigUpdater failed"},
      {"no device_status", [](TempDataFolder& f) { f.Write("config_version", "4"); },
       "ReloadDeviceStatus failed ("},
      {"no log folder",
       [](TempDataFolder& f) {
         Installed(f, "approved");
         std::filesystem::remove_all(f.File("log"));
       },
       "InitStdErrFile failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          TempDataFolder folder;
          c.prepare(folder);
          Probe probe;
          program p(ProbeHooks(probe, false));
          testing::internal::CaptureStdout();
          p.run();  // returns once start-up gives up
          const std::string out = testing::internal::GetCapturedStdout();
          if (probe.ipc != 0) _exit(10);
          const std::string log = folder.Read("log/service.log");
          if (log.find(c.message) == std::string::npos &&
              out.find(c.message) == std::string::npos) {
            _exit(11);
          }
          if (p.Stop().failed()) _exit(21);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST_F(ProgramDeathTest, LeftoverInstallersAreDeleted) {
  EXPECT_EXIT(
      {
        TempDataFolder folder;
        Installed(folder, "approved");
        folder.Write("installers/old/agent.deb", "x");
        Probe probe;
        program p(ProbeHooks(probe, false));
        if (p.Start().failed()) _exit(20);
        if (!Eventually([&] { return probe.ipc == 1; })) _exit(10);
        if (std::filesystem::exists(folder.File("installers"))) _exit(11);
        if (p.Stop().failed()) _exit(21);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orra::agent
