#pragma once

// What the running agent tells the status command about itself: the state only its memory
// holds (flags, master key, database readiness, counts, last connection and error), written to
// a file in the data folder whenever it changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace orra::agent {

inline constexpr std::string_view kStatusFileName = "agent_status.json";

struct StatusSnapshot {
  int64_t pid = 0;
  std::string version;
  // Unix seconds; 0 for never.
  int64_t changed = 0;
  std::string device_status;
  bool online = false;
  int64_t last_connected = 0;
  int64_t last_error_time = 0;
  std::string last_error;
  std::vector<std::string> flags;
  bool master_key_held = false;
  bool verifier_db_ready = false;
  // Unknown while the database is not open.
  std::optional<int64_t> cached_users;
  std::optional<int64_t> pending_activities;
  // Why start-up gave up, for an agent that idles until stopped; empty while it serves.
  std::string idle;
  // Why start-up failed and the process ended; kept apart from the last error, which the
  // workers still running may replace before the end.
  std::string start_failed;

  bool operator==(const StatusSnapshot&) const = default;

  static constexpr std::string_view kName = "agent.StatusSnapshot";
  static constexpr auto Fields() {
    using S = StatusSnapshot;
    return std::make_tuple(
        base::Field("pid", &S::pid), base::Field("version", &S::version),
        base::Field("changed", &S::changed), base::Field("device_status", &S::device_status),
        base::Field("online", &S::online), base::Field("last_connected", &S::last_connected),
        base::Field("last_error_time", &S::last_error_time),
        base::Field("last_error", &S::last_error), base::Field("flags", &S::flags),
        base::Field("master_key_held", &S::master_key_held),
        base::Field("verifier_db_ready", &S::verifier_db_ready),
        base::Field("cached_users", &S::cached_users),
        base::Field("pending_activities", &S::pending_activities), base::Field("idle", &S::idle),
        base::Field("start_failed", &S::start_failed));
  }
};

// The file in the data folder.
base::Result<std::string> StatusFilePath();
base::Result<StatusSnapshot> ReadStatusSnapshot(const std::string& path);
// Replaces the file atomically, owner-only.
base::Error WriteStatusSnapshot(const std::string& path, const StatusSnapshot& snapshot);

}  // namespace orra::agent
