/*
 * Builds the start-up sequence's hooks, each a function or lambda that reaches process-wide
 * subsystems through accessor calls when it runs. Three thread bodies take a stop token: one runs
 * the cloud connection supervisor, one the sync loop, and one the status file writer with a
 * directory snapshot writer beside it. StartFailure carries the reason for a failed start from the
 * start_failed hook to the status writer, guarded by a mutex. wentIdle writes a one-off idle
 * status without touching the databases.
 */
#include <string>
#include <string_view>
#include <thread>

#include "activity/activity.h"
#include "agent/reporter.h"
#include "agent/route_maps.h"
#include "agent/service.h"
#include "agent/startup_hooks.h"
#include "agent/status_writer.h"
#include "agent/supervisor.h"
#include "agent/sync_thread.h"
#include "agent/wiring.h"
#include "base/mutex.h"
#include "cloud/connection.h"
#include "cloud/conversation.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/version.h"
#include "device/facts.h"
#include "directory/quit_manager.h"
#include "platform/service_host.h"
#include "vault/config_migrations.h"
#include "vault/verifier_setup.h"

namespace orra::agent {
namespace {

// A function-local static is built once, on the first call, and reused by every later call.
void websocketThreads(std::stop_token stop) {
  // The last sent status outlives the connection cycles.
  static Reporter reporter(ProcessConversation(), DeviceFacts(), ProcessFlags(),
                           [] { return ProcessDeviceStatus().Get(); });
  const SupervisorTiming timing = timingFromConfig();
  // The options are callbacks rather than values, so the supervisor reads device status, key
  // presence and connection data afresh each time it asks.
  Supervisor supervisor({
      .conversation = ProcessConversation(),
      .flags = ProcessFlags(),
      .reporter = reporter,
      .routes = AgentRouteMaps(ProcessHandlerLinks(), ProcessSyncService()),
      .sync_service = ProcessSyncService(),
      .device_status = [] { return ProcessDeviceStatus().Get(); },
      .connection_info = collectConnectionInfo,
      .dial =
          [](const ConnectionInfo& info) {
            // Each dial identifies the device by its BIOS UUID plus the tenant, domain and private
            // key gathered for that attempt.
            return cloud::GetConnection(ProcessDeviceSignature().BiosUuid, info.tenant, info.domain,
                                        info.private_key);
          },
      .master_key_held = [] { return !ProcessMasterKey().IsEmpty(); },
      .init_verifier_db =
          [] {
            return vault::initializeVerifierDb(ProcessMasterKey(), ProcessRandomDb(),
                                               ProcessVerifierDb());
          },
      .uploader =
          [pause = timing.upload_pause](std::stop_token cycle) {
            // The pause is captured by value from the timing read above, and a new Uploader is
            // built on every call, stopping on that cycle's token.
            activity::Uploader(ProcessActivity(), ProcessConversation(), ProcessFlags(),
                               {.pause = pause})
                .RunUploader(cycle);
          },
      .timing = timing,
  });
  supervisor.startWebsocketThreads(stop);
}

void syncThread(std::stop_token stop) {
  SyncThread({
                 .sync_service = *ProcessSyncService(),
                 .conversation = ProcessConversation(),
                 .flags = ProcessFlags(),
                 .report_clock = ProcessReportClock(),
                 .device_status = [] { return ProcessDeviceStatus().Get(); },
                 .log_folder = core::GetDataFolder("log").value_or(""),
             })
      .startSyncThread(stop);
}

// Why the start failed, once it has: set by the start-up sequence, read by the status worker.
class StartFailure {
 public:
  void Set(std::string_view reason) {
    base::MutexLock lock(mu_);
    reason_ = reason;
  }
  // Returns a copy taken under the lock, so the caller never reads the string while Set replaces
  // it.
  std::string Get() {
    base::MutexLock lock(mu_);
    return reason_;
  }

 private:
  base::Mutex mu_;
  std::string reason_ GUARDED_BY(mu_);
};

StartFailure& ProcessStartFailure() {
  // Allocated once and never destroyed, so it stays usable by threads still running while statics
  // are torn down at exit.
  static StartFailure& instance = *new StartFailure;
  return instance;
}

void statusThread(std::stop_token stop) {
  // The directory-user snapshot is kept beside the status, in every device status too; its
  // writer stops when this thread ends at the agent's stop.
  std::jthread snapshot([](std::stop_token token) { ProcessSnapshotWriter().Run(token); });
  auto path = StatusFilePath();
  if (!path) {
    ORRA_WARN(ServiceLog(), "no status file: {}", path.error());
    return;
  }
  StatusWriter({
                   .flags = ProcessFlags(),
                   .device_status = [] { return ProcessDeviceStatus().Get(); },
                   .master_key_held = [] { return !ProcessMasterKey().IsEmpty(); },
                   .cached_users = [] { return ProcessVerifierDb().Current()->CountUsers(); },
                   .pending_activities = [] { return ProcessActivityDb().CountActivityCache(); },
                   .start_failure = [] { return ProcessStartFailure().Get(); },
                   .path = *path,
               })
      .Run(stop);
}

void wentIdle(std::string_view reason) {
  auto path = StatusFilePath();
  // Without a status path there is nowhere to record the idle state, so nothing is written.
  if (!path) return;
  // Nothing else runs: the databases may not be open, so no counts are asked.
  StatusWriter({
                   .flags = ProcessFlags(),
                   .device_status = [] { return ProcessDeviceStatus().Get(); },
                   .master_key_held = [] { return false; },
                   .cached_users = nullptr,
                   .pending_activities = nullptr,
                   .path = *path,
               })
      .WriteIdle(reason);
}

}  // namespace

// The one place where the subsystems are wired into the start-up sequence.
StartupHooks AgentHooks() {
  // Database and cleanup hooks are lambdas, so the process-wide objects are looked up when a hook
  // runs, not when the hooks are built.
  StartupHooks hooks;
  hooks.device_status = &ProcessDeviceStatus();
  hooks.install_config_steps = vault::InstallKeySteps;
  hooks.init_random_db = [] { return ProcessRandomDb().Init(); };
  hooks.init_activity_db = [] { return ProcessActivityDb().Init(); };
  hooks.check_device_signature = CheckDeviceSignature;
  hooks.delete_all_random_users = [] { return ProcessRandomDb().DeleteAllUsers(); };
  hooks.destroy_verifier_db = [] { return ProcessVerifierDb().Destroy(); };
  hooks.ipc_thread = startIpcThread;
  hooks.do_quit = [] { ProcessQuitManager().DoQuit(); };
  hooks.update_if_agent_upgraded = [] {
    // Passes the version compiled into this binary.
    ProcessActivity().UpdateIfAgentUpgraded(core::kAgentVersion);
  };
  hooks.websocket_threads = websocketThreads;
  hooks.sync_thread = syncThread;
  hooks.status_thread = statusThread;
  hooks.went_idle = wentIdle;
  // The stored reason reaches the status file through the start_failure callback in statusThread.
  hooks.start_failed = [](std::string_view reason) { ProcessStartFailure().Set(reason); };
  hooks.end_process = platform::RequestServiceStop;
  return hooks;
}

}  // namespace orra::agent
