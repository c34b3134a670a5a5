#include "agent/service.h"

#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/device_status.h"
#include "core/files.h"
#include "core/migrations.h"
#include "core/stop.h"
#include "core/syslock.h"
#include "core/version.h"
#include "log/stderr_file.h"
#include "platform/file_system.h"

namespace orra::agent {

log::Logger& ServiceLog() {
  static log::Logger& logger = log::New("lib_service");
  return logger;
}

platform::ServiceConfig LoadServiceConfig() {
  return {std::string(core::kServiceName), std::string(core::kServiceDisplayName),
          std::string(core::kServiceDescription)};
}

namespace {

bool StatusServesOnlyThePipe(std::string_view status) {
  return status == core::status::kRemoved || status == core::status::kUninstalling ||
         status == core::status::kDeviceUuidDuplicated ||
         status == core::status::kDeviceSignatureChanged;
}

}  // namespace

program::program(StartupHooks hooks, std::chrono::milliseconds stop_limit)
    : hooks_(std::move(hooks)), stop_limit_(stop_limit) {}

base::Error program::Start() {
  std::thread([this] { run(); }).detach();
  return {};
}

bool program::has(const auto& hook, std::string_view name) {
  if (hook) return true;
  ORRA_WARN(ServiceLog(), "{} is not part of this build; skipped", name);
  return false;
}

void program::startWorker(const std::function<void(std::stop_token)>& body, std::string_view name) {
  workers_.Add(1);
  std::thread([this, body, name = std::string(name)] {
    const std::stop_token stop = core::abortScope().Token();
    if (body) {
      body(stop);
    } else {
      ORRA_WARN(ServiceLog(), "{} is not part of this build; idle until stop", name);
      base::SleepFor(std::chrono::nanoseconds::max(), stop);
    }
    workers_.Done();
  }).detach();
}

void program::run() {
  // Until the log is redirected below, these lines go to standard output.
  auto folder = core::GetDataFolder();
  if (!folder) {
    ORRA_ERROR(ServiceLog(), "GetDataFolder failed ({})", folder.error());
    platform::NotifyStartupEnded("idle: no data folder");
    return;
  }
  const std::string log_folder = *folder + "/log";
  if (base::Error err = platform::SetMode(log_folder, 0755); err.failed()) {
    ORRA_ERROR(ServiceLog(), "Failed to change log folder to proper permission: {}", err);
  }
  if (log::InitStdErrFile(log_folder + "/stderr.txt").failed()) {
    ORRA_ERROR(ServiceLog(), "InitStdErrFile failed");
    platform::NotifyStartupEnded("idle: no log folder");
    return;
  }
  log::ResetLogPathAndLogLevel(log_folder + "/service.log", *folder + "/component.debug");
  ORRA_INFO(ServiceLog(), "====== Start service: {} ======", core::kAgentVersion);

  std::error_code ignored;
  std::filesystem::remove_all(*folder + "/installers", ignored);

  core::ConfigUpdater config_updater;
  if (has(hooks_.install_config_steps, "the key migrations")) {
    hooks_.install_config_steps(config_updater);
  }
  if (core::Update(config_updater).failed()) {
    ORRA_ERROR(ServiceLog(), "updater.ConfigUpdater failed");
    platform::NotifyStartupEnded("idle: configuration migration failed");
    return;
  }
  if (base::Error err = core::ReloadDeviceStatus(); err.failed()) {
    ORRA_ERROR(ServiceLog(), "ReloadDeviceStatus failed ({})", err);
    platform::NotifyStartupEnded("idle: no device status");
    return;
  }
  const std::string startup_status = core::GetDeviceStatus();
  ORRA_INFO(ServiceLog(), "Service start with status '{}'", startup_status);

  std::string_view advanced;
  if (startup_status == core::status::kNewlyInstalled) advanced = core::status::kRebootNeeded;
  if (startup_status == core::status::kRebootNeeded) advanced = core::status::kInit;
  if (!advanced.empty()) {
    if (base::Error err = core::SetDeviceStatus(advanced); err.failed()) {
      ORRA_ERROR(ServiceLog(), "SetDeviceStatus failed ({})", err);
      platform::NotifyStartupEnded("idle: device status not stored");
      return;
    }
  }

  if (has(hooks_.init_random_db, "the random-key database")) {
    if (base::Error err = hooks_.init_random_db(); err.failed()) {
      ORRA_ERROR(ServiceLog(), "Unable to init random db ({})", err);
      platform::NotifyStartupEnded("idle: random db");
      return;
    }
  }
  if (has(hooks_.init_activity_db, "the activity database")) {
    if (base::Error err = hooks_.init_activity_db(); err.failed()) {
      ORRA_ERROR(ServiceLog(), "Unable to init activity db ({})", err);
      platform::NotifyStartupEnded("idle: activity db");
      return;
    }
  }

  if (has(hooks_.check_device_signature, "the device signature check")) {
    auto changed = hooks_.check_device_signature();
    if (!changed) {
      ORRA_ERROR(ServiceLog(), "checkDeviceSignature failed ({})", changed.error());
      platform::NotifyStartupEnded("idle: device signature");
      return;
    }
    if (*changed) {
      if (base::Error err = core::SetDeviceStatus(core::status::kDeviceSignatureChanged);
          err.failed()) {
        ORRA_ERROR(ServiceLog(), "SetDeviceStatus failed ({})", err);
      }
      if (has(hooks_.do_quit, "the quit procedure")) hooks_.do_quit();
      if (has(hooks_.delete_all_random_users, "the random-key database")) {
        if (base::Error err = hooks_.delete_all_random_users(); err.failed()) {
          ORRA_ERROR(ServiceLog(), "RandomDb DeleteAllUsers ({})", err);
        }
      }
      if (has(hooks_.destroy_verifier_db, "the verifier database")) {
        if (base::Error err = hooks_.destroy_verifier_db(); err.failed()) {
          ORRA_ERROR(ServiceLog(), "db.DestroyVerifierDb ({})", err);
        }
      }
    }
  }
  if (has(hooks_.update_if_agent_upgraded, "the agent-upgrade activity")) {
    hooks_.update_if_agent_upgraded();
  }

  startWorker(hooks_.ipc_thread, "the IPC thread");
  if (StatusServesOnlyThePipe(startup_status)) {
    ORRA_INFO(ServiceLog(), "Device status: {}", startup_status);
  } else {
    startWorker(hooks_.websocket_threads, "the WebSocket thread");
    startWorker(hooks_.sync_thread, "the sync thread");
  }
  platform::NotifyStartupEnded("start-up done");
  workers_.Wait();
}

base::Error program::Stop() {
  ORRA_INFO(ServiceLog(), "Service stopping ...");
  core::abortScope().Cancel();
  if (!workers_.WaitFor(stop_limit_)) ORRA_WARN(ServiceLog(), "stopping service timeout");
  ORRA_INFO(ServiceLog(), "====== Stop service: {} ======", core::kAgentVersion);
  if (core::GetDeviceStatus() == core::status::kRebootNeeded) {
    core::SetDeviceStatus(core::status::kInit).IgnoreError();
  }
  return {};
}

}  // namespace orra::agent
