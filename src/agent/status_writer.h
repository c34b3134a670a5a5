#pragma once

// The status worker: once a second it gathers the agent's state and, when it changed, rewrites
// the status file that `orra-agent status` reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/status_snapshot.h"
#include "base/error.h"
#include "core/flags.h"
#include "log/last_error.h"
#include "platform/service_host.h"

namespace orra::agent {

class StatusWriter {
 public:
  using Clock = std::chrono::system_clock;

  struct Links {
    const core::FlagWatcher& flags;
    std::function<std::string()> device_status;
    std::function<bool()> master_key_held;
    // Asked only while the verifier database is ready.
    std::function<base::Result<int64_t>()> cached_users;
    std::function<base::Result<int64_t>()> pending_activities;
    std::function<std::optional<log::LoggedError>()> last_error = log::LastError;
    // Why start-up failed, once it has; empty before.
    std::function<std::string()> start_failure = nullptr;
    std::string path;
    std::chrono::milliseconds tick{1000};
    std::function<Clock::time_point()> now = Clock::now;
    // Told the service status text (agent/service_status.h) at each change.
    std::function<void(std::string_view)> notify_status = platform::NotifyStatus;
  };

  explicit StatusWriter(Links links) : links_(std::move(links)) {}

  // The state now; `previous` gives the last connection and the time of the last change.
  StatusSnapshot Collect(const StatusSnapshot& previous) const;

  // Writes the file at once, on every change, and a last time at `stop`. The last connection
  // of an earlier run is kept.
  void Run(std::stop_token stop);
  // Writes the file once for an agent whose start-up gave up for `reason`.
  void WriteIdle(std::string_view reason);

 private:
  void write(const StatusSnapshot& snapshot);
  // What an earlier run left that this one keeps: the last connection.
  StatusSnapshot earlier() const;

  Links links_;
  bool write_failed_ = false;
};

}  // namespace orra::agent
