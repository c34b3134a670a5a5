/*
 * Judges gathered facts for the agent's check command and reads nothing from the system itself.
 * Small helpers build ok, problem and note findings, and only a problem carries a fix. Most checks
 * test their conditions in a fixed order and return at the first that applies, so an earlier fault
 * hides later ones. CheckCloud instead collects one finding per probe step and stops after the
 * first failed step. Age formats durations for details, and AnyLine scans configuration text with
 * comments removed for the PAM and NSS checks.
 */
#include "agent/health_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>

#include "base/text.h"

namespace orra::agent {
namespace {

using Verdict = Finding::Verdict;

// The fix stays empty, as for a note; the tests hold that only problems give one.
Finding Ok(std::string check, std::string detail) {
  return {std::move(check), Verdict::kOk, std::move(detail), ""};
}

Finding Problem(std::string check, std::string detail, std::string fix) {
  return {std::move(check), Verdict::kProblem, std::move(detail), std::move(fix)};
}

Finding Note(std::string check, std::string detail) {
  return {std::move(check), Verdict::kNote, std::move(detail), ""};
}

// Integer division truncates. For example 119 gives "119 s", 600 gives "10 min", 7199 gives "119
// min", and 3 * 86400 gives "3 days".
std::string Age(int64_t seconds) {
  if (seconds < 120) return fmt::format("{} s", seconds);
  if (seconds < 2 * 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 2 * 86400) return fmt::format("{} h", seconds / 3600);
  return fmt::format("{} days", seconds / 86400);
}

// Whether a configuration text has a line (comments dropped) whose words satisfy `match`.
template <typename Match>
bool AnyLine(std::string_view text, Match match) {
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view content = line;
    // Without a '#', find returns npos and substr keeps the whole line. A line that starts with
    // '#' becomes empty.
    content = content.substr(0, content.find('#'));
    if (match(base::TrimSpace(content))) return true;
  }
  return false;
}

}  // namespace

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kProblem:
      return "problem";
    case Verdict::kNote:
      return "note";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

Finding CheckAgent(const AgentFacts& facts) {
  // A stopped agent is reported first; the pid and socket error are then not looked at.
  if (!facts.running) {
    return Problem("agent", "the agent is not running",
                   "systemctl start orra-agent; journalctl -u orra-agent says why it stopped");
  }
  if (!facts.socket_error.empty()) {
    return Problem("agent",
                   fmt::format("the agent (pid {}) does not answer on its socket: {}", facts.pid,
                               facts.socket_error),
                   "systemctl restart orra-agent");
  }
  return Ok("agent", fmt::format("running (pid {}) and answering on its socket", facts.pid));
}

Finding CheckSocket(const SocketFacts& facts) {
  constexpr std::string_view kFix = "systemctl restart orra-agent: it makes its socket anew";
  // A stopped agent has no socket; the agent check names that fault already.
  if (facts.missing && !facts.agent_running) {
    return Note("socket", fmt::format("{}: none while the agent is not running", facts.path));
  }
  if (!facts.error.empty())
    return Problem("socket", fmt::format("{}: {}", facts.path, facts.error), std::string(kFix));
  if (!facts.is_socket)
    return Problem("socket", fmt::format("{} is not a socket", facts.path), std::string(kFix));
  // pam_orra.so and orra-logon talk only to a socket owned by root or the data folder's owner.
  if (facts.owner != 0 && facts.owner != facts.allowed_owner) {
    return Problem("socket",
                   fmt::format("{} belongs to uid {}: clients refuse a socket not owned by root",
                               facts.path, facts.owner),
                   fmt::format("remove {} and restart the agent as root (systemctl restart "
                               "orra-agent)",
                               facts.path));
  }
  // The agent opens its socket to every local user and decides by each client's uid; without
  // write for others, the programs that run as their user (screen lockers) cannot reach it.
  if ((facts.mode & S_IWOTH) == 0) {
    return Note("socket",
                fmt::format("{} has mode {:04o}: programs running as their user (screen lockers) "
                            "cannot sign in through the agent",
                            facts.path, facts.mode & 07777));
  }
  return Ok("socket", fmt::format("{} owned by uid {}, mode {:04o}", facts.path, facts.owner,
                                  facts.mode & 07777));
}

Finding CheckDataFolderModes(const std::string& folder, const std::string& error,
                             const std::vector<ModeFacts>& entries) {
  if (!error.empty()) {
    return Problem("data folder", fmt::format("{}: {}", folder, error),
                   "install the package or run orra-provision");
  }
  // The transparent comparator lets `passable` look up string_view prefixes without building
  // strings.
  std::map<std::string, mode_t, std::less<>> modes;
  for (const ModeFacts& entry : entries) modes.emplace(entry.path, entry.mode);
  // Others reach an entry only through folders they may pass: the agent's own 0755 log folder
  // inside a closed data folder is no opening.
  const auto passable = [&](std::string_view path) {
    while (path.size() > folder.size()) {
      path = path.substr(0, path.rfind('/'));
      const auto it = modes.find(path);
      if (it != modes.end() && (it->second & 01) == 0) return false;
    }
    return true;
  };
  std::vector<std::string> open;
  for (const ModeFacts& entry : entries) {
    // The group bits may be an ACL's mask (the verifier database names the service account):
    // only the bits for everyone else say the file is open.
    if ((entry.mode & 07) != 0 && (entry.path == folder || passable(entry.path)))
      open.push_back(fmt::format("{} ({:04o})", entry.path, entry.mode & 07777));
  }
  if (!open.empty()) {
    // All reachable entries are listed in one problem, in the order given, and the fix closes the
    // whole folder.
    return Problem("data folder", fmt::format("others can reach {}", fmt::join(open, ", ")),
                   fmt::format("chmod -R o-rwx {}", folder));
  }
  return Ok("data folder", fmt::format("{}: closed to others", folder));
}

std::vector<Finding> CheckCloud(const CloudProbe& probe) {
  std::vector<Finding> found;
  // Without a domain no later step can be judged, so only this finding is returned.
  if (probe.domain.empty()) {
    found.push_back(Problem("cloud", "no domain is configured",
                            "orra-provision --tenant TENANT --domain HOST"));
    return found;
  }
  const std::string host = probe.domain;
  // Each step is judged only once the previous one passed, since the probe leaves steps not
  // reached unset.
  if (probe.dns_error) {
    found.push_back(Problem("dns", fmt::format("{} does not resolve: {}", host, *probe.dns_error),
                            "check the domain key and this machine's DNS servers"));
    return found;
  }
  found.push_back(Ok("dns", fmt::format("{} resolves", host)));
  if (probe.tcp_error) {
    found.push_back(Problem("tcp", fmt::format("{} does not answer: {}", host, *probe.tcp_error),
                            "check the network, the firewall and the domain's port"));
    return found;
  }
  found.push_back(Ok("tcp", fmt::format("{} answers", host)));
  if (probe.tls_error) {
    found.push_back(
        Problem("tls", fmt::format("the cloud's certificate is not trusted: {}", *probe.tls_error),
                "add the cloud's CA to the system's trust (update-ca-certificates), "
                "or remove what intercepts TLS on the way"));
    return found;
  }
  found.push_back(Ok("tls", "the cloud's certificate chain is trusted"));
  // Reached only after TLS passed. A missing offset is a note, not a problem.
  if (!probe.clock_offset) {
    found.push_back(Note("clock", "the cloud's answer had no Date: the clock was not compared"));
  } else if (std::chrono::abs(*probe.clock_offset) > kClockTolerance) {
    // A positive offset means the cloud is ahead, so this machine is behind. For example, 3600
    // gives "3600 s behind" and -90 gives "90 s ahead of".
    const int64_t offset = probe.clock_offset->count();
    found.push_back(Problem("clock",
                            fmt::format("this machine's clock is {} s {} the cloud's",
                                        std::llabs(offset), offset > 0 ? "behind" : "ahead of"),
                            "enable time synchronisation (timedatectl set-ntp true)"));
  } else {
    found.push_back(Ok("clock", fmt::format("within {} s of the cloud's",
                                            std::llabs(probe.clock_offset->count()))));
  }
  return found;
}

Finding CheckDeviceStatus(std::string_view status) {
  if (status.empty()) {
    return Problem("device status", "no device status is stored: the agent stays idle",
                   "install the package again or run orra-provision");
  }
  if (status == "approved") {
    return Ok("device status", "approved: directory users sync and sign in");
  }
  // These statuses all mean waiting for approval and share one message naming the status.
  if (status == "staged" || status == "init" || status == "updated" ||
      status == "newly_installed" || status == "reboot_needed") {
    return Problem(
        "device status",
        fmt::format("{}: the device waits for approval; no directory user is synced", status),
        "approve the device in the directory's console");
  }
  if (status == "restricted") {
    return Problem("device status",
                   "restricted: the logon socket serves no sign-in and users are not synced",
                   "lift the restriction in the directory's console");
  }
  // Any other status, for example "removed" or "device_signature_changed", gets this wording.
  return Problem("device status",
                 fmt::format("{}: the agent no longer connects and the logon socket serves no "
                             "sign-in",
                             status),
                 "register the device again (orra-provision --force) and approve it");
}

Finding CheckLastConnection(bool online, int64_t last_connected, int64_t now) {
  // Being online wins regardless of last_connected.
  if (online) return Ok("last connection", "connected now");
  // Zero or a negative time is taken as never connected.
  if (last_connected <= 0) {
    return Problem("last connection", "the agent has never connected to the cloud",
                   "see the dns, tcp, tls and device status checks");
  }
  const int64_t age = now - last_connected;
  const std::string detail = fmt::format("offline; last connected {} ago", Age(age));
  // A day without the cloud: users changed in the directory since then are not here.
  if (age > 86400) return Problem("last connection", detail, "see the dns, tcp and tls checks");
  return Note("last connection", detail);
}

Finding CheckPendingActivities(std::optional<int64_t> pending, bool online) {
  // No count means the agent could not be asked, which is not treated as a fault.
  if (!pending) return Note("pending activities", "unknown while the agent does not run");
  if (*pending == 0) return Ok("pending activities", "none");
  // For example, 7 while offline gives "7 waiting for upload (offline)".
  return Note("pending activities",
              fmt::format("{} waiting for upload{}", *pending, online ? "" : " (offline)"));
}

Finding CheckDiskSpace(const std::string& folder, uint64_t free_bytes, uint64_t total_bytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // Both figures are truncated to whole MiB.
  const std::string detail =
      fmt::format("{} MiB free of {} MiB under {}", free_bytes / kMiB, total_bytes / kMiB, folder);
  // The databases and the log rotation need room to write whole files beside the old ones.
  if (free_bytes < 100 * kMiB)
    return Problem("disk space", detail, "free space on that file system");
  return Ok("disk space", detail);
}

Finding CheckPamProfile(std::optional<std::string_view> common_auth) {
  if (!common_auth) return Note("pam", "no pam.d/common-auth: PAM sign-in not checked");
  // Any uncommented line containing pam_orra.so anywhere counts, whatever its control field or
  // options.
  const bool enabled = AnyLine(*common_auth, [](std::string_view line) {
    return line.find("pam_orra.so") != std::string_view::npos;
  });
  if (enabled) return Ok("pam", "the orra profile is enabled");
  return Note("pam",
              "the orra profile is not enabled: directory passwords work only through "
              "orra-logon (pam-auth-update --enable orra)");
}

Finding CheckNssEntry(std::optional<std::string_view> nsswitch) {
  if (!nsswitch) return Note("nss", "no nsswitch.conf");
  const bool present = AnyLine(*nsswitch, [](std::string_view line) {
    // The line must begin with "passwd:" once trimmed. Tabs are turned into spaces so that
    // tab-separated sources split into words. Only a word equal to "orra" counts, so "orra_other"
    // does not.
    if (!line.starts_with("passwd:")) return false;
    std::string words(line.substr(7));
    std::replace(words.begin(), words.end(), '\t', ' ');
    for (const std::string& word : base::Split(words, " ")) {
      if (word == "orra") return true;
    }
    return false;
  });
  if (present) return Ok("nss", "nsswitch.conf names orra for passwd");
  return Note("nss",
              "nsswitch.conf does not name orra for passwd: a directory user must have a local "
              "account before the first sign-in");
}

}  // namespace orra::agent
