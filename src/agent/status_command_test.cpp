/*
 * Checks that both formatters show only what holds for the report's running state. Report builds
 * one fixed report whose snapshot describes a connected agent holding its key. Each case changes
 * running, online, idle or start_failed, so any difference in output comes from that change. The
 * text test matches exact padded lines, so a change in column width or wording fails it. The JSON
 * test parses the output and checks the keys scripts read.
 */
#include "agent/status_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orra::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An unset online also sets socket_error, as GatherStatus does when the dial fails. changed and
// last_connected share one timestamp, so both render as the same text.
StatusReport Report(bool running, std::optional<bool> online) {
  StatusReport r;
  r.version = "1.0.0-00262";
  r.data_folder = "/var/lib/Kavolane/OrraIdentityAgent";
  r.log_folder = r.data_folder + "/log";
  r.device_status = "approved";
  r.running = running;
  r.online = online;
  if (!online) r.socket_error = "dial: connection refused";
  StatusSnapshot s;
  s.pid = 4242;
  s.changed = 1797469961;  // 2026-12-17T01:12:41Z
  s.online = true;
  s.last_connected = 1797469961;
  s.flags = {"master_key_ready", "websocket_connected"};
  s.master_key_held = true;
  s.verifier_db_ready = true;
  s.cached_users = 12;
  s.pending_activities = 3;
  r.snapshot = s;
  return r;
}

TEST(StatusCommandTest, TextSaysWhatIsKnownAndOnlyThat) {
  struct Case {
    const char* name;
    StatusReport report;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // Without a snapshot or a snapshot_error, the state line must read "none recorded yet" and no
  // counts may show.
  StatusReport bare = Report(false, std::nullopt);
  bare.snapshot.reset();
  StatusReport idle = Report(true, std::nullopt);
  idle.snapshot->idle = "checkDeviceSignature failed (no device_signature)";
  // Copies the idle report and stops it: the leftover idle reason must vanish, since idle text
  // only shows while running.
  StatusReport idle_then_stopped = idle;
  idle_then_stopped.running = false;
  StatusReport failed_start = Report(false, std::nullopt);
  failed_start.snapshot->start_failed = "the logon socket cannot be made";
  // One second after changed, so the last-error line shows its own time, distinct from the state
  // time.
  failed_start.snapshot->last_error_time = 1797469962;
  failed_start.snapshot->last_error = "Unable to get users group name";
  // Models the next successful start: running with the failure reason cleared, so no start-up line
  // may remain.
  StatusReport restarted = failed_start;
  restarted.running = true;
  restarted.snapshot->start_failed.clear();
  // Each case lists substrings that must appear and substrings that must not, such as the key,
  // flags and pid of a stopped agent.
  const std::vector<Case> cases = {
      {"running and connected",
       Report(true, true),
       {"agent:              running (pid 4242)\n", "cloud:              online\n",
        "last connection:    2026-12-17T01:12:41Z\n", "master key held:    yes\n",
        "verifier database:  ready\n", "cached users:       12\n", "pending activities: 3\n",
        "flags:              master_key_ready, websocket_connected\n",
        "last error:         none\n"},
       {}},
      {"running, socket silent",
       Report(true, std::nullopt),
       {"cloud:              unknown (dial: connection refused)\n"},
       {"cloud:              online"}},
      // A stopped agent's file still says online and holds a key; neither is true any more.
      {"stopped",
       Report(false, std::nullopt),
       {"agent:              not running (last state from 2026-12-17T01:12:41Z)\n",
        "cloud:              offline\n", "cached users:       12\n"},
       {"master key held", "flags:", "pid 4242"}},
      // systemd calls an idle agent active; so does this, and says why it idles.
      {"idle",
       idle,
       {"agent:              idle (pid 4242): checkDeviceSignature failed (no device_signature)\n"},
       {"running (pid"}},
      {"idle, then stopped", idle_then_stopped, {"agent:              not running"}, {"idle"}},
      // Why the start failed, even when a worker logged an error after it.
      {"start-up failed",
       failed_start,
       {"agent:              not running (last state from 2026-12-17T01:12:41Z)\n",
        "start-up:           failed: the logon socket cannot be made\n",
        "last error:         2026-12-17T01:12:42Z Unable to get users group name\n"},
       {}},
      {"running again", restarted, {"agent:              running"}, {"start-up:"}},
      {"never ran",
       bare,
       {"agent:              not running\n", "agent state:        none recorded yet\n"},
       {"cached users"}},
  };
  // SCOPED_TRACE names the failing case. The version, device status and log folder lines hold in
  // every case, so they are checked each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = FormatStatusText(c.report);
    EXPECT_THAT(text, HasSubstr("orra-agent 1.0.0-00262\n"));
    EXPECT_THAT(text, HasSubstr("device status:      approved\n"));
    EXPECT_THAT(text, HasSubstr("log folder:         /var/lib/Kavolane/OrraIdentityAgent/log\n"));
    for (const auto& s : c.shown) EXPECT_THAT(text, HasSubstr(s));
    for (const auto& s : c.hidden) EXPECT_THAT(text, Not(HasSubstr(s)));
  }
}

TEST(StatusCommandTest, JsonForScriptsNeverClaimsAStoppedAgentHoldsAnything) {
  // last_error is null here because Report leaves last_error_time at zero.
  const auto running = nlohmann::json::parse(FormatStatusJson(Report(true, true)));
  EXPECT_EQ(running["agent_running"], true);
  EXPECT_EQ(running["pid"], 4242);
  EXPECT_EQ(running["online"], true);
  EXPECT_EQ(running["master_key_held"], true);
  EXPECT_EQ(running["cached_users"], 12);
  EXPECT_EQ(running["last_connected"], "2026-12-17T01:12:41Z");
  EXPECT_TRUE(running["last_error"].is_null());
  EXPECT_EQ(running["flags"].size(), 2u);

  // Stopped: pid is null, key and verifier are false rather than null, flags are empty, but counts
  // still come through as last known.
  const auto stopped = nlohmann::json::parse(FormatStatusJson(Report(false, std::nullopt)));
  EXPECT_EQ(stopped["agent_running"], false);
  EXPECT_TRUE(stopped["pid"].is_null());
  EXPECT_EQ(stopped["online"], false);
  EXPECT_EQ(stopped["master_key_held"], false);
  EXPECT_EQ(stopped["verifier_db_ready"], false);
  EXPECT_TRUE(stopped["flags"].empty());
  EXPECT_EQ(stopped["pending_activities"], 3);

  // Running with no socket answer gives null, unlike a stopped agent, which gives false.
  const auto silent = nlohmann::json::parse(FormatStatusJson(Report(true, std::nullopt)));
  EXPECT_TRUE(silent["online"].is_null()) << "unknown is not offline";
  EXPECT_TRUE(silent["idle"].is_null());

  // Idling still counts as running, and start_failed stays null because it only appears for a
  // stopped agent.
  StatusReport idle = Report(true, std::nullopt);
  idle.snapshot->idle = "ReloadDeviceStatus failed (no file)";
  const auto idling = nlohmann::json::parse(FormatStatusJson(idle));
  EXPECT_EQ(idling["agent_running"], true);
  EXPECT_EQ(idling["idle"], "ReloadDeviceStatus failed (no file)");
  EXPECT_TRUE(idling["start_failed"].is_null());

  StatusReport failed = Report(false, std::nullopt);
  failed.snapshot->start_failed = "the logon socket cannot be made";
  EXPECT_EQ(nlohmann::json::parse(FormatStatusJson(failed))["start_failed"],
            "the logon socket cannot be made");
}

}  // namespace
}  // namespace orra::agent
