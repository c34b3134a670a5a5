#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/startup_hooks.h"
#include "base/cancel.h"
#include "base/mutex.h"
#include "base/timed_mutex.h"
#include "core/migrations.h"
#include "log/logger.h"
#include "platform/file_lock.h"
#include "platform/service_host.h"

namespace orra::agent {

// "lib_service"
log::Logger& ServiceLog();

platform::ServiceConfig LoadServiceConfig();

// The service object. Start runs the start-up sequence on its own thread; Stop cancels the
// process's stop scope, lets the start-up step in progress finish and waits for the workers,
// all within the stop limit. Start-up looks at the stop between steps, so no step begins after
// a stop.
class program : public platform::ServiceProgram {
 public:
  explicit program(StartupHooks hooks,
                   std::chrono::milliseconds stop_limit = std::chrono::seconds(5));

  base::Error Start() override;
  base::Error Stop() override;
  // The start-up sequence; returns when it gives up or when every worker has ended. Once the
  // workers run, start-up is announced as ended when the logon socket listens; a socket that
  // cannot be made, or another agent on the same data folder, fails the start instead.
  void run();
  // The process's exit status once the service host returned: 0, or 1 after a failed start.
  int ExitStatus() const { return exit_status_.load(); }

 private:
  // What one start-up step does and what its failure means.
  struct Step {
    std::string_view name;
    std::function<base::Error()> body;
    // Logged at error level with the error as {}.
    std::string_view failure = {};
    // Start-up gives up and announces this status; empty: log the failure and go on.
    std::string_view idle_status = {};
    // Start-up fails and the process ends (nothing can be served), instead of idling.
    bool fails_start = false;
    // Runs only when this holds (none: always).
    std::function<bool()> applies = {};
    // A milestone logged at info level once the step succeeded (empty text: none).
    std::function<std::string()> note = {};
  };
  // What the steps find out and later steps use.
  struct Found {
    std::string folder;
    core::ConfigUpdater config_updater;
    std::string startup_status;
    bool signature_changed = false;
  };
  enum class IpcState { kStarting, kListening, kEnded };

  std::vector<Step> steps(Found& found);
  void startWorkers(const Found& found);
  // Starts one worker counted by the worker group.
  void startWorker(std::function<void(std::stop_token)> body);
  void setIpcState(IpcState state);
  // Start-up stays idle until the stop: systemd gets `status`, the status command `reason`.
  void goIdle(std::string_view status, std::string_view reason);
  // Start-up failed: systemd is told why and the process ends with a failure status.
  void failStart(std::string_view reason);
  // Waits until the IPC worker listens or ends; false when the service stops first.
  bool waitForIpc(IpcState& state);

  const StartupHooks hooks_;
  const std::chrono::milliseconds stop_limit_;
  base::WaitGroup workers_;
  // Held while a start-up step runs, so Stop can wait for it.
  base::TimedMutex step_;
  base::Mutex ipc_mu_;
  std::condition_variable_any ipc_changed_;
  IpcState ipc_state_ GUARDED_BY(ipc_mu_) = IpcState::kStarting;
  // Held for the life of the process: one agent per data folder.
  std::unique_ptr<platform::FileLock> instance_lock_;
  std::atomic<int> exit_status_{0};
};

}  // namespace orra::agent
