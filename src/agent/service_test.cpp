#include "agent/service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/testing/eventually.h"
#include "core/device_status.h"
#include "core/syslock.h"
#include "core/testing/temp_data_folder.h"
#include "log/testing/log_sink.h"
#include "platform/system_paths.h"

namespace orra::agent {
namespace {

using ::orra::log::testing::ScopedLogSink;
using namespace std::chrono_literals;
using core::testing::TempDataFolder;

// Which workers a start-up ran, and the steps it took.
struct Probe {
  std::atomic<int> ipc{0}, websocket{0}, sync{0};
  std::atomic<bool> quit{false}, users_deleted{false}, verifier_destroyed{false};
  std::atomic<bool> end_requested{false};
  std::atomic<bool> first_start{false};  // what the signature check was told
  std::mutex mu;
  std::string idle_reason;    // guarded by mu
  std::string start_failure;  // guarded by mu
  core::DeviceStatusStore status;
};

StartupHooks ProbeHooks(Probe& p, bool signature_changed) {
  StartupHooks h;
  h.device_status = &p.status;
  auto worker = [](std::atomic<int>& counter) {
    return [&counter](std::stop_token stop) {
      ++counter;
      base::SleepFor(std::chrono::hours(1), stop);
    };
  };
  h.install_config_steps = [](core::ConfigUpdater&) {};
  h.init_random_db = [] { return base::Error(); };
  h.init_activity_db = [] { return base::Error(); };
  h.check_device_signature = [&p, signature_changed](device::FirstStart first) {
    p.first_start = first == device::FirstStart::kYes;
    return base::Result<bool>(signature_changed);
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
  h.ipc_thread = [&p](std::stop_token stop, const std::function<void()>& listening) {
    ++p.ipc;
    listening();
    base::SleepFor(std::chrono::hours(1), stop);
  };
  h.websocket_threads = worker(p.websocket);
  h.sync_thread = worker(p.sync);
  h.status_thread = [](std::stop_token stop) { base::SleepFor(std::chrono::hours(1), stop); };
  h.went_idle = [&p](std::string_view reason) {
    std::lock_guard lock(p.mu);
    p.idle_reason = reason;
  };
  h.start_failed = [&p](std::string_view reason) {
    std::lock_guard lock(p.mu);
    p.start_failure = reason;
  };
  h.end_process = [&p] { p.end_requested = true; };
  return h;
}

// A data folder as the installer leaves it, with the given device status.
void Installed(const TempDataFolder& folder, const std::string& status) {
  folder.Write("config_version", "4");
  folder.Write("device_status", status);
}

using ::orra::base::testing::Eventually;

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
    bool first_start;  // the one start that may take the device signature when none is saved
  } cases[] = {
      {"newly_installed", true, "reboot_needed", true},
      {"reboot_needed", true, "init", false},
      {"approved", true, "approved", false},
      {"removed", false, "removed", false},
      {"uninstalling", false, "uninstalling", false},
      {"device_uuid_duplicated", false, "device_uuid_duplicated", false},
      {"device_signature_changed", false, "device_signature_changed", false},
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
          if (probe.first_start != c.first_start) _exit(13);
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

TEST_F(ProgramDeathTest, StopIsBoundedWhenAWorkerOrAStepIgnoresIt) {
  const struct {
    const char* name;
    // Makes one hook never look at the stop; it sets `stuck` once it hangs.
    std::function<void(StartupHooks&, std::atomic<bool>& stuck)> hang;
  } cases[] = {
      {"worker",
       [](StartupHooks& h, std::atomic<bool>& stuck) {
         h.sync_thread = [&stuck](std::stop_token) {
           stuck = true;
           std::this_thread::sleep_for(1h);
         };
       }},
      {"start-up step",
       [](StartupHooks& h, std::atomic<bool>& stuck) {
         h.init_activity_db = [&stuck] {
           stuck = true;
           std::this_thread::sleep_for(1h);
           return base::Error();
         };
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          TempDataFolder folder;
          Installed(folder, "newly_installed");
          Probe probe;
          StartupHooks hooks = ProbeHooks(probe, false);
          std::atomic<bool> stuck{false};
          c.hang(hooks, stuck);
          program p(std::move(hooks), 300ms);
          if (p.Start().failed()) _exit(20);
          if (!Eventually([&] { return stuck.load(); })) _exit(10);
          // Start-up advanced the status; the stop itself must move it on.
          if (folder.Read("device_status") != "reboot_needed") _exit(14);
          const auto start = std::chrono::steady_clock::now();
          if (p.Stop().failed()) _exit(21);
          if (std::chrono::steady_clock::now() - start > 10s) _exit(11);  // bounded, not 1 h
          if (folder.Read("device_status") != "init") _exit(12);
          const std::string log = folder.Read("log/service.log");
          if (log.find("level=warning msg=\"stopping service timeout\"") == std::string::npos)
            _exit(13);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// The process ends right after Stop, so a step cut off there would stay half done.
TEST_F(ProgramDeathTest, StopLetsTheStepInProgressEndAndStartsNoFurtherStep) {
  EXPECT_EXIT(
      {
        TempDataFolder folder;
        Installed(folder, "approved");
        Probe probe;
        StartupHooks hooks = ProbeHooks(probe, false);
        std::atomic<bool> entered = false;
        std::atomic<bool> finished = false;
        std::atomic<bool> later = false;
        hooks.init_random_db = [&] {
          entered = true;
          std::this_thread::sleep_for(300ms);  // a step that does not watch the stop
          finished = true;
          return base::Error();
        };
        hooks.init_activity_db = [&] {
          later = true;
          return base::Error();
        };
        program p(std::move(hooks));
        std::thread startup([&] { p.run(); });
        if (!Eventually([&] { return entered.load(); })) _exit(10);
        if (p.Stop().failed()) _exit(20);
        if (!finished) _exit(11);
        startup.join();
        if (later || probe.ipc != 0) _exit(12);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The service manager's end of the readiness notices: a datagram socket that the process's
// NOTIFY_SOCKET names.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(90);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next notice, or nothing when none came within `limit`.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// Without the logon socket no sign-in can work: the start fails (no READY) and the process
// asks to end with a failure status, so systemd shows it and restarts the agent.
TEST_F(ProgramDeathTest, StartEndsOnceTheLogonSocketListensAndFailsWithoutIt) {
  const struct {
    const char* name;
    bool listens;  // else the IPC thread ends without a server
    const char* notice;
    int exit_status;
  } cases[] = {
      {"listens", true, "READY=1\nSTATUS=start-up done", 0},
      {"no server", false, "STATUS=start-up failed: the logon socket cannot be made", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          TempDataFolder folder;
          Installed(folder, "approved");
          NotifySocket notices(folder.File("notify.sock"));
          Probe probe;
          StartupHooks hooks = ProbeHooks(probe, false);
          std::atomic<bool> release{false};
          hooks.ipc_thread = [&](std::stop_token stop, const std::function<void()>& listening) {
            ++probe.ipc;
            while (!release && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
            if (!c.listens) return;
            listening();
            base::SleepFor(std::chrono::hours(1), stop);
          };
          program p(std::move(hooks));
          if (p.Start().failed()) _exit(20);
          if (!Eventually([&] { return probe.ipc == 1 && probe.sync == 1; })) _exit(10);
          // Start-up's own notices; the status writer's STATUS= lines may come at any time.
          const auto startupNotice = [&](std::chrono::milliseconds within) {
            const auto until = std::chrono::steady_clock::now() + within;
            for (auto now = std::chrono::steady_clock::now(); now < until;
                 now = std::chrono::steady_clock::now()) {
              auto notice =
                  notices.Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
              if (!notice) break;
              if (notice->find("READY") != std::string::npos ||
                  notice->find("start-up") != std::string::npos) {
                return notice;
              }
            }
            return std::optional<std::string>();
          };
          // A notice that did not wait for the socket has come by now.
          if (startupNotice(300ms)) _exit(11);
          release = true;
          if (startupNotice(30s) != c.notice) _exit(12);
          // The failed start asks for the end right after its notice.
          if (c.exit_status != 0 && !Eventually([&] { return probe.end_requested.load(); }))
            _exit(13);
          if (c.exit_status == 0 && probe.end_requested) _exit(13);
          {
            // The status learns why before the end is asked for.
            std::lock_guard lock(probe.mu);
            const char* const why = c.exit_status == 0 ? "" : "the logon socket cannot be made";
            if (probe.start_failure != why) _exit(15);
          }
          if (p.ExitStatus() != c.exit_status) _exit(14);
          if (p.Stop().failed()) _exit(21);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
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
      // No instance lock either: that alone does not fail the start.
      {"no data folder", [](TempDataFolder& f) { std::filesystem::remove_all(f.path()); },
       "InitStdErrFile failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          TempDataFolder folder;
          c.prepare(folder);
          Probe probe;
          program p(ProbeHooks(probe, false));
          ScopedLogSink logged;
          p.run();  // returns once start-up gives up
          const std::string out = logged.Text();
          if (probe.ipc != 0) _exit(10);
          {
            // The status command shows why: the reason carries the failure's text.
            std::lock_guard lock(probe.mu);
            if (probe.idle_reason.find(c.message) == std::string::npos) _exit(12);
          }
          if (probe.end_requested || p.ExitStatus() != 0) _exit(13);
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

// The real IPC thread, not a stand-in: a socket that cannot be made ends the thread, and so
// the start, within seconds instead of never.
TEST_F(ProgramDeathTest, UnmakeableLogonSocketFailsTheStart) {
  EXPECT_EXIT(
      {
        TempDataFolder folder;
        Installed(folder, "approved");
        platform::ScopedSystemPathsForTesting paths(
            {.pipe = folder.File("no/such/folder/agent.sock")});
        NotifySocket notices(folder.File("notify.sock"));
        Probe probe;
        StartupHooks hooks = ProbeHooks(probe, false);
        hooks.ipc_thread = startIpcThread;
        program p(std::move(hooks));
        if (p.Start().failed()) _exit(20);
        if (notices.Next(30s) != "STATUS=start-up failed: the logon socket cannot be made")
          _exit(10);
        // The end is asked for right after the notice.
        if (!Eventually([&] { return probe.end_requested.load(); }) || p.ExitStatus() != 1)
          _exit(11);
        const std::string log = folder.Read("log/service.log");
        if (log.find("create ipc server failed") == std::string::npos) _exit(12);
        if (p.Stop().failed()) _exit(21);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A second agent on the same data folder stops before it writes anything of the first's.
TEST_F(ProgramDeathTest, SecondAgentOnTheSameDataFolderRefusesToStart) {
  EXPECT_EXIT(
      {
        TempDataFolder folder;
        Installed(folder, "newly_installed");
        Probe first_probe;
        program first(ProbeHooks(first_probe, false));
        if (first.Start().failed()) _exit(20);
        if (!Eventually([&] { return first_probe.sync == 1; })) _exit(10);

        Probe second_probe;
        program second(ProbeHooks(second_probe, false));
        ScopedLogSink logged;
        second.run();
        // The loggers are the process's: the first agent already pointed them at its log.
        const std::string out = logged.Text();
        const std::string log = folder.Read("log/service.log");
        constexpr std::string_view kRefusal = "another orra-agent uses this data folder";
        if (out.find(kRefusal) == std::string::npos && log.find(kRefusal) == std::string::npos)
          _exit(11);
        if (!second_probe.end_requested || second.ExitStatus() != 1) _exit(12);
        if (second_probe.ipc != 0) _exit(13);
        // A second start-up would have moved reboot_needed on to init.
        if (folder.Read("device_status") != "reboot_needed") _exit(14);
        if (first.Stop().failed()) _exit(21);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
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
