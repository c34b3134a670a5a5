/*
 * Builds the report for the status command from three sources: the stored device status, the
 * status snapshot file the running agent writes, and a live check_websocket_connected call over
 * the logon socket. It then renders that report as aligned text or as JSON. GatherStatus fills a
 * StatusReport once; FormatStatusText and FormatStatusJson only read it. Whether the agent runs is
 * decided by the socket answer first and the snapshot pid second. Both formatters hide pid, flags,
 * key and verifier state when it does not run, since a stopped agent's snapshot keeps its last
 * values.
 */
#include "agent/status_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "core/files.h"
#include "core/version.h"
#include "logon/client/client.h"
#include "logon/protocol/action_records.h"
#include "logon/protocol/envelope.h"
#include "platform/file_system.h"
#include "platform/system_paths.h"

namespace orra::agent {
namespace {

// Returned by RunStatusCommand when the report says the agent is not running; a failed print
// returns 1 instead, whatever the agent's state.
constexpr int kExitNotRunning = 3;

// True when `pid` is a live orra-agent (a reused pid of another program does not count).
bool IsAgentProcess(int64_t pid) {
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks that the pid exists; EPERM means it exists under
  // another user, so it still counts as alive.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // The name in /proc/<pid>/comm ends with a newline, hence the trim; comparing it rules out a pid
  // now held by another program.
  auto comm = core::ReadFileToBytes(fmt::format("/proc/{}/comm", pid));
  return comm && base::TrimSpace(*comm) == "orra-agent";
}

// Returns the trimmed device_status file, or empty when the folder cannot be resolved or the file
// cannot be read; the text output shows empty as "unknown".
std::string ReadDeviceStatus() {
  auto path = core::GetDataFolder("device_status");
  if (!path) return "";
  auto text = core::ReadFileToBytes(*path);
  return text ? std::string(base::TrimSpace(*text)) : "";
}

// The agent's answer to check_websocket_connected.
base::Result<bool> AskOnline(std::chrono::milliseconds timeout) {
  // Each step returns its error early: the dial (agent down, socket missing, timeout), the call,
  // or either decode; GatherStatus keeps that error's text as socket_error. The answer is an
  // envelope whose data text is itself JSON holding the ready flag.
  ORRA_ASSIGN_OR_RETURN(auto client, logon::Client::Dial(platform::PipePath(), timeout));
  ORRA_ASSIGN_OR_RETURN(std::string answer,
                        client->Call("check_websocket_connected", base::json::Raw{}));
  ORRA_ASSIGN_OR_RETURN(auto response, base::json::Decode<logon::Response>(answer));
  ORRA_ASSIGN_OR_RETURN(auto ready, base::json::Decode<logon::ReadyResult>(response.data.text));
  return ready.ready;
}

// Zero or negative means the time was never recorded and gives nullopt, which callers render as
// "never", null or "an unknown time"; otherwise the result is UTC with a Z suffix and fits the
// 32-byte buffer.
std::optional<std::string> TimeText(int64_t unix_seconds) {
  if (unix_seconds <= 0) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(out);
}

struct LastErrorJson {
  std::string time;
  std::string text;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("time", &LastErrorJson::time),
                           base::Field("text", &LastErrorJson::text));
  }
};

// The names in Fields() are the JSON keys scripts read; the tests check that unset optionals such
// as pid and online come out as null.
struct StatusJson {
  std::string version;
  bool agent_running = false;
  std::optional<int64_t> pid;
  std::string device_status;
  std::optional<bool> online;
  std::optional<std::string> last_connected;
  std::optional<LastErrorJson> last_error;
  std::vector<std::string> flags;
  std::optional<bool> master_key_held;
  std::optional<bool> verifier_db_ready;
  std::optional<int64_t> cached_users;
  std::optional<int64_t> pending_activities;
  std::optional<std::string> state_as_of;
  std::string data_folder;
  std::string log_folder;
  std::optional<std::string> idle;
  std::optional<std::string> start_failed;
  static constexpr auto Fields() {
    using S = StatusJson;
    return std::make_tuple(
        base::Field("version", &S::version), base::Field("agent_running", &S::agent_running),
        base::Field("pid", &S::pid), base::Field("device_status", &S::device_status),
        base::Field("online", &S::online), base::Field("last_connected", &S::last_connected),
        base::Field("last_error", &S::last_error), base::Field("flags", &S::flags),
        base::Field("master_key_held", &S::master_key_held),
        base::Field("verifier_db_ready", &S::verifier_db_ready),
        base::Field("cached_users", &S::cached_users),
        base::Field("pending_activities", &S::pending_activities),
        base::Field("state_as_of", &S::state_as_of), base::Field("data_folder", &S::data_folder),
        base::Field("log_folder", &S::log_folder), base::Field("idle", &S::idle),
        base::Field("start_failed", &S::start_failed));
  }
};

// Online only by the running agent's word; a stopped agent is offline.
std::optional<bool> Online(const StatusReport& r) {
  // A stopped agent is offline (false), not unknown. A running one passes on its own answer, which
  // stays unset, meaning unknown, when the socket could not be asked.
  if (!r.running) return false;
  return r.online;
}

std::string YesNo(bool b) { return b ? "yes" : "no"; }

std::string CountText(const std::optional<int64_t>& n) {
  return n ? std::to_string(*n) : "unknown";
}

}  // namespace

StatusReport GatherStatus(std::chrono::milliseconds socket_timeout) {
  StatusReport r;
  r.version = std::string(core::kAgentVersion);
  r.data_folder = core::GetDataFolder().value_or("");
  r.log_folder = core::GetDataFolder("log").value_or("");
  r.device_status = ReadDeviceStatus();
  // A missing file leaves both snapshot and snapshot_error empty, which the text shows as "none
  // recorded yet"; a file that exists but cannot be read sets only the error.
  if (auto path = StatusFilePath(); path && core::IsFileExist(*path)) {
    if (auto snapshot = ReadStatusSnapshot(*path)) {
      r.snapshot = std::move(*snapshot);
    } else {
      r.snapshot_error = snapshot.error().Text();
    }
  }
  auto online = AskOnline(socket_timeout);
  if (online) {
    r.online = *online;
  } else {
    r.socket_error = online.error().Text();
  }
  // Any socket answer, even false, means running; without one, the agent runs only if a snapshot
  // exists and its pid is a live orra-agent.
  r.running = online.has_value() || (r.snapshot && IsAgentProcess(r.snapshot->pid));
  return r;
}

std::string FormatStatusJson(const StatusReport& r) {
  StatusJson j;
  j.version = r.version;
  j.agent_running = r.running;
  j.device_status = r.device_status;
  j.online = Online(r);
  j.data_folder = r.data_folder;
  j.log_folder = r.log_folder;
  // pid, idle, flags, key and verifier state come only from a running agent, with key and verifier
  // false rather than null when stopped. start_failed comes only from a stopped one. Times and
  // counts are passed on either way as last known.
  if (const auto& s = r.snapshot) {
    if (r.running) j.pid = s->pid;
    if (r.running && !s->idle.empty()) j.idle = s->idle;
    if (!r.running && !s->start_failed.empty()) j.start_failed = s->start_failed;
    j.last_connected = TimeText(s->last_connected);
    // last_error is emitted only when its time is set, so a text without a time is dropped.
    if (auto t = TimeText(s->last_error_time)) j.last_error = LastErrorJson{*t, s->last_error};
    if (r.running) j.flags = s->flags;
    j.master_key_held = r.running && s->master_key_held;
    j.verifier_db_ready = r.running && s->verifier_db_ready;
    j.cached_users = s->cached_users;
    j.pending_activities = s->pending_activities;
    j.state_as_of = TimeText(s->changed);
  }
  return base::json::Encode(j) + "\n";
}

std::string FormatStatusText(const StatusReport& r) {
  std::string out;
  auto line = [&out](std::string_view label, std::string_view value) {
    // The label and its colon are padded to 20 columns: "cloud:" is 6 characters, so 14 spaces
    // follow before the value.
    out += fmt::format("{:<20}{}\n", fmt::format("{}:", label), value);
  };
  out += fmt::format("orra-agent {}\n", r.version);
  const StatusSnapshot* s = r.snapshot ? &*r.snapshot : nullptr;
  if (r.running) {
    // A running agent that idles shows its reason in place of "running".
    if (s && !s->idle.empty()) {
      line("agent", fmt::format("idle (pid {}): {}", s->pid, s->idle));
    } else {
      line("agent", s ? fmt::format("running (pid {})", s->pid) : "running");
    }
  } else {
    line("agent", s ? fmt::format("not running (last state from {})",
                                  TimeText(s->changed).value_or("an unknown time"))
                    : "not running");
    if (s && !s->start_failed.empty()) line("start-up", fmt::format("failed: {}", s->start_failed));
  }
  line("device status", r.device_status.empty() ? "unknown" : r.device_status);
  const std::optional<bool> online = Online(r);
  line("cloud",
       online ? (*online ? "online" : "offline") : fmt::format("unknown ({})", r.socket_error));
  if (!s) {
    line("agent state", r.snapshot_error.empty() ? "none recorded yet" : r.snapshot_error);
  } else {
    line("last connection", TimeText(s->last_connected).value_or("never"));
    // A last_error_time above zero makes TimeText return a value, so the dereference has one.
    line("last error", s->last_error_time > 0
                           ? fmt::format("{} {}", *TimeText(s->last_error_time), s->last_error)
                           : "none");
    if (r.running) {
      line("flags", s->flags.empty() ? "none" : fmt::format("{}", fmt::join(s->flags, ", ")));
      line("master key held", YesNo(s->master_key_held));
      line("verifier database", s->verifier_db_ready ? "ready" : "not ready");
    }
    line("cached users", CountText(s->cached_users));
    line("pending activities", CountText(s->pending_activities));
  }
  line("data folder", r.data_folder);
  line("log folder", r.log_folder);
  return out;
}

int RunStatusCommand(bool json) {
  platform::ScopedStdoutToStderr out;
  // The three-second timeout bounds how long the command waits on an agent that does not answer.
  const StatusReport report = GatherStatus(std::chrono::seconds(3));
  const base::Error printed = out.Print(json ? FormatStatusJson(report) : FormatStatusText(report));
  if (printed.failed()) return 1;
  return report.running ? 0 : kExitNotRunning;
}

}  // namespace orra::agent
