#pragma once

// The one-line state that `systemctl status orra-agent` shows (systemd's STATUS=): the device
// status, whether the cloud is reached and how many directory users are cached, for example
// "approved, online, 2 users". An agent that stopped at start-up says "idle: <reason>" instead.

#include <string>

#include "agent/status_snapshot.h"

namespace orra::agent {

std::string ServiceStatusText(const StatusSnapshot& snapshot);

}  // namespace orra::agent
