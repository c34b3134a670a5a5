#pragma once

// `orra-agent status`: what an administrator asks first. Reads the data folder, the status
// file the running agent keeps, and asks the agent itself over the logon socket whether it is
// connected.

#include <chrono>
#include <optional>
#include <string>

#include "agent/status_snapshot.h"

namespace orra::agent {

struct StatusReport {
  std::string version;  // of this program
  std::string data_folder;
  std::string log_folder;
  std::string device_status;  // as stored; empty when unread
  bool running = false;
  std::optional<StatusSnapshot> snapshot;
  std::string snapshot_error;
  // The running agent's own answer; unset when it could not be asked.
  std::optional<bool> online;
  std::string socket_error;
};

StatusReport GatherStatus(std::chrono::milliseconds socket_timeout);
std::string FormatStatusText(const StatusReport& report);
std::string FormatStatusJson(const StatusReport& report);

// Prints the report, as JSON or as text; exit status 0 when the agent runs, 3 when it does not
// (as service managers do).
int RunStatusCommand(bool json);

}  // namespace orra::agent
