#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "core/device_status.h"
#include "core/migrations.h"
#include "device/signature.h"

namespace orra::agent {

// What the start-up sequence calls in the other subsystems. The agent's wiring fills these
// from the real subsystems; tests fill them with doubles. Every hook is set.
struct StartupHooks {
  // The device status start-up loads and moves on, and Stop reads; it outlives the program.
  core::DeviceStatusStore* device_status = nullptr;
  // Installs the configuration migration steps that need the device keys.
  std::function<void(core::ConfigUpdater&)> install_config_steps;
  std::function<base::Error()> init_random_db;
  std::function<base::Error()> init_activity_db;
  // True when the device signature changed since the last start.
  std::function<base::Result<bool>(device::FirstStart)> check_device_signature;
  std::function<void()> do_quit;
  std::function<base::Error()> delete_all_random_users;
  std::function<base::Error()> destroy_verifier_db;
  std::function<void()> update_if_agent_upgraded;

  // Worker-thread bodies; each returns once the token is cancelled. The IPC thread calls
  // `listening` once its server takes clients: start-up is announced as ended only then.
  std::function<void(std::stop_token, const std::function<void()>& listening)> ipc_thread;
  std::function<void(std::stop_token)> websocket_threads;
  std::function<void(std::stop_token)> sync_thread;
  // Keeps the status file current; runs in every device status.
  std::function<void(std::stop_token)> status_thread;

  // Start-up gave up and the process idles until stopped: tells `orra-agent status` why.
  std::function<void(std::string_view reason)> went_idle;
  // Start-up failed for good: tells `orra-agent status` why, before the process ends.
  std::function<void(std::string_view reason)> start_failed;
  // Start-up failed for good: asks the service host to stop the process (it then exits with
  // a failure status).
  std::function<void()> end_process;
};

// The hooks of the real subsystems.
StartupHooks AgentHooks();

// The IPC thread: serves the logon socket until `stop`, rebuilding the server after an accept
// failure.
void startIpcThread(std::stop_token stop, const std::function<void()>& listening);

}  // namespace orra::agent
