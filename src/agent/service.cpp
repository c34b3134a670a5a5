/*
 * Runs the agent service. Start launches a detached thread that walks a fixed list of start-up
 * steps, then starts the worker threads and reports readiness once the IPC worker listens; Stop
 * cancels the process-wide abort scope and waits, within a time limit, for the running step and
 * the workers. The step_ timed mutex ties the two together: run holds it across each step and
 * checks the abort scope under it, so Stop's lock attempt waits out the current step and no step
 * starts after it. The IPC worker reports through ipc_state_ and a condition variable that run
 * waits on.
 */
#include "agent/service.h"

#include <filesystem>
#include <iterator>
#include <thread>

#include "core/config.h"
#include "core/device_status.h"
#include "core/files.h"
#include "core/stop.h"
#include "core/version.h"
#include "log/stderr_file.h"
#include "platform/file_system.h"

namespace orra::agent {

log::Logger& ServiceLog() {
  // A function-local static creates the logger on first use and returns the same one on every
  // later call.
  static log::Logger& logger = log::New("lib_service");
  return logger;
}

platform::ServiceConfig LoadServiceConfig() {
  return {std::string(core::kServiceName), std::string(core::kServiceDisplayName),
          std::string(core::kServiceDescription)};
}

namespace {

// Held by the running agent; a second one on the same data folder finds it taken.
constexpr std::string_view kInstanceLock = "agent.lock";

const base::Error& ErrAnotherAgent() {
  static const base::Error err = base::Error::New("its lock is held by another process");
  return err;
}

// For these statuses only the IPC and status workers start; the websocket and sync workers are
// skipped.
bool StatusServesOnlyThePipe(std::string_view status) {
  return status == core::status::kRemoved || status == core::status::kUninstalling ||
         status == core::status::kDeviceUuidDuplicated ||
         status == core::status::kDeviceSignatureChanged;
}

// A hook that cannot fail as a step body.
std::function<base::Error()> Infallible(const std::function<void()>& hook) {
  // `hook` is captured by reference, so the function passed in must outlive the step; both callers
  // pass members of hooks_.
  return [&hook] {
    hook();
    return base::Error();
  };
}

}  // namespace

program::program(StartupHooks hooks, std::chrono::milliseconds stop_limit)
    : hooks_(std::move(hooks)), stop_limit_(stop_limit) {}

base::Error program::Start() {
  // Detached: a step that outlives the stop limit ends with the process.
  std::thread([this] { run(); }).detach();
  return {};
}

// The start-up sequence in order. Failure texts get the error as {}; a step with an idle status
// ends start-up when it fails, the others log and go on.
std::vector<program::Step> program::steps(Found& found) {
  // Read when the step is reached rather than now, because found.signature_changed is only set by
  // the signature check earlier in the sequence.
  const auto signature_changed = [&found] { return found.signature_changed; };
  // The bodies capture `found` by reference, so it must live until the last step runs; run keeps
  // it on its stack for the whole loop.
  const Step sequence[] = {
      // Until the log is redirected, these lines go to standard output.
      {.name = "the data folder",
       .body = [&found]() -> base::Error {
         ORRA_ASSIGN_OR_RETURN(found.folder, core::GetDataFolder());
         return {};
       },
       .failure = "GetDataFolder failed ({})",
       .idle_status = "idle: no data folder"},
      // Before anything is written: a second agent must not touch the first one's files.
      {.name = "the instance lock",
       .body = [this, &found]() -> base::Error {
         // With a zero wait the lock is tried only once; the error passed in is what the check
         // below looks for to tell a lock held elsewhere from other failures.
         auto lock = platform::LockFile(found.folder + "/" + std::string(kInstanceLock),
                                        std::chrono::nanoseconds::zero(), ErrAnotherAgent());
         if (lock) {
           // Kept in a member so the lock lasts as long as the program object, not just this
           // lambda.
           instance_lock_ = std::move(*lock);
           return {};
         }
         // Only this error fails the start, through fails_start; any other lock error just warns
         // and start-up goes on.
         if (lock.error().Is(ErrAnotherAgent())) return lock.error();
         // A folder that cannot hold the lock (missing, read-only) fails the next steps.
         ORRA_WARN(ServiceLog(), "no instance lock: {}", lock.error());
         return {};
       },
       .failure = "another orra-agent uses this data folder ({})",
       .fails_start = true},
      {.name = "the log folder mode",
       .body = [&found] { return platform::SetMode(found.folder + "/log", 0755); },
       .failure = "Failed to change log folder to proper permission: {}"},
      {.name = "the standard error file",
       .body = [&found] { return log::InitStdErrFile(found.folder + "/log/stderr.txt"); },
       .failure = "InitStdErrFile failed",
       .idle_status = "idle: no log folder"},
      {.name = "the log file",
       .body =
           [&found] {
             log::ResetLogPathAndLogLevel(found.folder + "/log/service.log",
                                          found.folder + "/component.debug");
             return base::Error();
           },
       .note = [] { return fmt::format("====== Start service: {} ======", core::kAgentVersion); }},
      {.name = "the old installers",
       .body =
           [&found] {
             std::error_code ignored;
             // The error_code overload keeps a missing folder or a failed removal from throwing,
             // and its result is ignored.
             std::filesystem::remove_all(found.folder + "/installers", ignored);
             return base::Error();
           }},
      {.name = "the key migrations",
       .body =
           [this, &found] {
             // Registers the migration steps on found.config_updater so that core::Update can run
             // them in the next step.
             hooks_.install_config_steps(found.config_updater);
             return base::Error();
           }},
      {.name = "the configuration migration",
       .body = [&found] { return core::Update(found.config_updater); },
       .failure = "updater.ConfigUpdater failed",
       .idle_status = "idle: configuration migration failed"},
      {.name = "the device status",
       .body = [this] { return hooks_.device_status->Reload(); },
       .failure = "ReloadDeviceStatus failed ({})",
       .idle_status = "idle: no device status"},
      {.name = "the start-up status",
       .body =
           [this, &found] {
             found.startup_status = hooks_.device_status->Get();
             return base::Error();
           },
       .note =
           [&found] {
             return fmt::format("Service start with status '{}'", found.startup_status);
           }},
      {.name = "the install status",
       .body =
           [this, &found] {
             // Each start moves the install status one stage on: newly_installed becomes
             // reboot_needed, and on the next start reboot_needed becomes init; other statuses
             // stay as they are.
             if (found.startup_status == core::status::kNewlyInstalled) {
               return hooks_.device_status->Set(core::status::kRebootNeeded);
             }
             if (found.startup_status == core::status::kRebootNeeded) {
               return hooks_.device_status->Set(core::status::kInit);
             }
             return base::Error();
           },
       .failure = "SetDeviceStatus failed ({})",
       .idle_status = "idle: device status not stored"},
      {.name = "the random-key database",
       .body = hooks_.init_random_db,
       .failure = "Unable to init random db ({})",
       .idle_status = "idle: random db"},
      {.name = "the activity database",
       .body = hooks_.init_activity_db,
       .failure = "Unable to init activity db ({})",
       .idle_status = "idle: activity db"},
      {.name = "the device signature check",
       .body = [this, &found]() -> base::Error {
         // startup_status was read before the install step changed the stored status, so a fresh
         // install still counts as its first start here.
         const bool first = found.startup_status == core::status::kNewlyInstalled;
         ORRA_ASSIGN_OR_RETURN(found.signature_changed,
                               hooks_.check_device_signature(first ? device::FirstStart::kYes
                                                                   : device::FirstStart::kNo));
         return {};
       },
       .failure = "checkDeviceSignature failed ({})",
       .idle_status = "idle: device signature"},
      // A changed device is restored and its user data wiped.
      {.name = "the device status",
       .body = [this] { return hooks_.device_status->Set(core::status::kDeviceSignatureChanged); },
       .failure = "SetDeviceStatus failed ({})",
       .applies = signature_changed},
      {.name = "the quit procedure",
       .body = Infallible(hooks_.do_quit),
       .applies = signature_changed},
      {.name = "the random-key database",
       .body = hooks_.delete_all_random_users,
       .failure = "RandomDb DeleteAllUsers ({})",
       .applies = signature_changed},
      {.name = "the verifier database",
       .body = hooks_.destroy_verifier_db,
       .failure = "db.DestroyVerifierDb ({})",
       .applies = signature_changed},
      {.name = "the agent-upgrade activity", .body = Infallible(hooks_.update_if_agent_upgraded)},
      {.name = "the workers",
       .body =
           [this, &found] {
             // Workers start inside a step, under step_, so a stop that comes first keeps them
             // from starting.
             startWorkers(found);
             return base::Error();
           },
       .note =
           [&found] {
             return StatusServesOnlyThePipe(found.startup_status)
                        ? fmt::format("Device status: {}", found.startup_status)
                        : std::string();
           }},
  };
  // Copied into a vector because the array ends with this call; the steps still refer to the
  // caller's `found`.
  return std::vector<Step>(std::begin(sequence), std::end(sequence));
}

void program::run() {
  Found found;
  // steps(found) returns a temporary vector, which the range-for keeps alive for the whole loop.
  for (const Step& step : steps(found)) {
    // Held for the whole step: Stop waits for it, and once stopped no further step begins.
    std::lock_guard lock(step_);
    if (core::IsServiceAborted()) {
      ORRA_INFO(ServiceLog(), "Start-up stopped before {}", step.name);
      return;
    }
    if (step.applies && !step.applies()) continue;
    // A failure goes one of three ways: fails_start ends the process, an empty idle_status logs it
    // and moves to the next step, and any other step announces its idle status and returns with no
    // workers started.
    if (base::Error err = step.body(); err.failed()) {
      // fmt::runtime is needed because the text is only known at run time; a text without {} drops
      // the error, as with "InitStdErrFile failed".
      const std::string failure = fmt::format(fmt::runtime(step.failure), err);
      if (step.fails_start) {
        failStart(failure);
        return;
      }
      ORRA_ERROR(ServiceLog(), "{}", failure);
      if (step.idle_status.empty()) continue;
      goIdle(step.idle_status, failure);
      return;
    }
    if (step.note) {
      if (const std::string note = step.note(); !note.empty()) ORRA_INFO(ServiceLog(), "{}", note);
    }
  }
  // Ready means that the logon socket takes clients. Without it no sign-in can work: the start
  // fails, so systemd shows it and restarts the agent, instead of a READY that hides it.
  IpcState ipc = IpcState::kStarting;
  // False means the abort scope was cancelled before the IPC worker answered; nothing is
  // announced, and run goes on to wait for the workers that the same cancel stops.
  if (waitForIpc(ipc)) {
    if (ipc == IpcState::kListening) {
      platform::NotifyStartupEnded("start-up done");
    } else {
      // Reached when the IPC worker returned without calling its listening callback.
      failStart("the logon socket cannot be made");
    }
  }
  // Returns once every started worker has called Done, normally after Stop cancels them.
  workers_.Wait();
}

void program::goIdle(std::string_view status, std::string_view reason) {
  // Start-up is reported as ended with the idle status as its text, although no worker runs.
  platform::NotifyStartupEnded(status);
  if (hooks_.went_idle) hooks_.went_idle(reason);
}

void program::failStart(std::string_view reason) {
  ORRA_ERROR(ServiceLog(), "Start-up failed: {}", reason);
  // Set before the hooks run, so ExitStatus already reads 1 by the time end_process is called.
  exit_status_ = 1;
  platform::NotifyStatus(fmt::format("start-up failed: {}", reason));
  if (hooks_.start_failed) hooks_.start_failed(reason);
  if (hooks_.end_process) hooks_.end_process();
}

void program::startWorkers(const Found& found) {
  startWorker([this](std::stop_token stop) {
    // The callback fires when the server listens; the kEnded that follows when the worker returns
    // cannot overwrite it, because only the first change from kStarting is kept.
    hooks_.ipc_thread(stop, [this] { setIpcState(IpcState::kListening); });
    setIpcState(IpcState::kEnded);
  });
  startWorker(hooks_.status_thread);
  // For the pipe-only statuses, workers_ counts only the IPC and status workers.
  if (StatusServesOnlyThePipe(found.startup_status)) return;
  startWorker(hooks_.websocket_threads);
  startWorker(hooks_.sync_thread);
}

void program::startWorker(std::function<void(std::stop_token)> body) {
  // Counted before the thread starts, so a Wait or WaitFor that comes right after cannot miss this
  // worker.
  workers_.Add(1);
  std::thread([this, body = std::move(body)] {
    // Every worker gets the same process-wide stop token, which Stop cancels.
    body(core::abortScope().Token());
    workers_.Done();
  }).detach();
}

void program::setIpcState(IpcState state) {
  base::MutexLock lock(ipc_mu_);
  // The first answer stands: a server that listened and later ended was still ready.
  if (ipc_state_ == IpcState::kStarting) ipc_state_ = state;
  // Notifies even when the state was already set; the waiter rechecks its predicate, so an extra
  // wake-up does no harm.
  ipc_changed_.notify_all();
}

bool program::waitForIpc(IpcState& state) {
  base::MutexLock lock(ipc_mu_);
  // This stop-token wait returns the predicate's value: false when the token was cancelled while
  // the state was still kStarting.
  const bool settled =
      ipc_changed_.wait(lock.native(), core::abortScope().Token(),
                        [this]() REQUIRES(ipc_mu_) { return ipc_state_ != IpcState::kStarting; });
  state = ipc_state_;
  return settled;
}

base::Error program::Stop() {
  ORRA_INFO(ServiceLog(), "Service stopping ...");
  // Cancelled first, so the running step, the IPC wait and the workers see the stop before Stop
  // starts waiting.
  core::abortScope().Cancel();
  const auto deadline = std::chrono::steady_clock::now() + stop_limit_;
  // The process ends after Stop: a start-up step cut off there could leave its files half made.
  bool in_time = step_.try_lock_until(deadline);
  if (in_time) step_.unlock();
  // The workers get only what is left of the same deadline, so Stop waits at most stop_limit_ in
  // all; if the step overran, the workers are not waited for.
  in_time = in_time && workers_.WaitFor(deadline - std::chrono::steady_clock::now());
  if (!in_time) ORRA_WARN(ServiceLog(), "stopping service timeout");
  ORRA_INFO(ServiceLog(), "====== Stop service: {} ======", core::kAgentVersion);
  // A device stopped between the two starts of a fresh install moves on to init here, as the test
  // shows; a failure to store it is ignored and Stop still returns no error.
  if (hooks_.device_status->Get() == core::status::kRebootNeeded) {
    hooks_.device_status->Set(core::status::kInit).IgnoreError();
  }
  return {};
}

}  // namespace orra::agent
