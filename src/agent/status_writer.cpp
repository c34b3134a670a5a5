/*
 * Builds status snapshots from the agent's live sources, which the links reach, and hands each one
 * to the status file and to the service manager. Collect compares the fresh state with the
 * previous snapshot to carry the last connection time and the change time forward. Run writes once
 * at start, then on each tick only when something changed, and once more at stop. WriteIdle writes
 * a single snapshot marked idle. Both start from earlier(), which takes only the last connection
 * time from the file a previous run left.
 */
#include "agent/status_writer.h"

#include <unistd.h>

#include <array>
#include <utility>

#include "agent/service.h"
#include "agent/service_status.h"
#include "base/cancel.h"
#include "core/version.h"

namespace orra::agent {
namespace {

// The order here is the order of names in the snapshot's flags list, so verifier_db_ready comes
// before master_key_ready and websocket_connected.
constexpr std::array<std::pair<core::Flag, std::string_view>, 5> kFlagNames{{
    {core::FlagVerifierDbReady, "verifier_db_ready"},
    {core::FlagMasterKeyReady, "master_key_ready"},
    {core::FlagDeviceStatusReady, "device_status_ready"},
    {core::FlagWebsocketConnected, "websocket_connected"},
    {core::FlagDisconnectedMock, "disconnected_mock"},
}};

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A missing callback and a failed count both give nullopt, so a failing count shows as unknown
// rather than zero.
std::optional<int64_t> ValueOrUnknown(const std::function<base::Result<int64_t>()>& count) {
  if (!count) return std::nullopt;
  auto n = count();
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

StatusSnapshot StatusWriter::Collect(const StatusSnapshot& previous) const {
  const int64_t now = UnixSeconds(links_.now());
  StatusSnapshot s;
  s.pid = getpid();
  s.version = std::string(core::kAgentVersion);
  s.device_status = links_.device_status();
  s.online = links_.flags.Get(core::FlagWebsocketConnected);
  // Only an offline-to-online edge stamps now. Connecting at 200 after being offline gives 200,
  // and still being online at 300 keeps 200.
  s.last_connected = s.online && !previous.online ? now : previous.last_connected;
  if (auto err = links_.last_error()) {
    s.last_error_time = UnixSeconds(err->time);
    s.last_error = err->message;
  }
  if (links_.start_failure) s.start_failed = links_.start_failure();
  for (const auto& [flag, name] : kFlagNames) {
    if (links_.flags.Get(flag)) s.flags.emplace_back(name);
  }
  s.master_key_held = links_.master_key_held();
  s.verifier_db_ready = links_.flags.Get(core::FlagVerifierDbReady);
  if (s.verifier_db_ready) s.cached_users = ValueOrUnknown(links_.cached_users);
  s.pending_activities = ValueOrUnknown(links_.pending_activities);
  // The previous change time is copied first so it cannot make the snapshots differ by itself. A
  // change in any other field then sets it to now.
  s.changed = previous.changed;
  if (!(s == previous)) s.changed = now;
  return s;
}

void StatusWriter::Run(std::stop_token stop) {
  StatusSnapshot previous = Collect(earlier());
  write(previous);
  while (base::SleepFor(links_.tick, stop)) {
    StatusSnapshot now = Collect(previous);
    if (now == previous) continue;
    write(now);
    previous = std::move(now);
  }
  // The write at stop happens even when nothing changed, so the file ends with the state at
  // shutdown.
  write(Collect(previous));
}

void StatusWriter::WriteIdle(std::string_view reason) {
  StatusSnapshot snapshot = Collect(earlier());
  snapshot.idle = std::string(reason);
  write(snapshot);
}

StatusSnapshot StatusWriter::earlier() const {
  StatusSnapshot previous;
  if (auto read = ReadStatusSnapshot(links_.path)) previous.last_connected = read->last_connected;
  return previous;
}

void StatusWriter::write(const StatusSnapshot& snapshot) {
  const base::Error err = WriteStatusSnapshot(links_.path, snapshot);
  // One warning per run of failures: a full disk must not fill the log once a second.
  if (err.failed() && !write_failed_) ORRA_WARN(ServiceLog(), "status file not written: {}", err);
  // Cleared on success, so a later run of failures warns once again.
  write_failed_ = err.failed();
  links_.notify_status(ServiceStatusText(snapshot));
}

}  // namespace orra::agent
