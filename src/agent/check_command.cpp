/*
 * Runs the health checks behind `orra-agent check` and prints them as text or JSON.
 * RunHealthChecks gathers raw facts here: the status report, a stat of the socket, the modes under
 * the data folder, a cloud probe, disk space, and the PAM and NSS files. It hands each fact to a
 * Check* function that turns it into a Finding, and the order of the pushes is the order of the
 * report. Both formatters count problems through CountProblems, so the summary line, the JSON "ok"
 * flag and the exit status of RunCheckCommand always agree.
 */
#include "agent/check_command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <tuple>

#include "agent/cloud_probe.h"
#include "agent/status_command.h"
#include "base/json.h"
#include "base/text.h"
#include "core/config.h"
#include "core/files.h"
#include "core/version.h"
#include "platform/file_system.h"
#include "platform/system_paths.h"

namespace orra::agent {
namespace {

// The socket limit bounds the status query to the agent; the cloud limit bounds each connect, read
// and write of the probe.
constexpr auto kSocketTimeout = std::chrono::seconds(3);
constexpr auto kCloudTimeout = std::chrono::seconds(5);

// The JSON shape of one finding, with Fields pairing keys with members for base::json. An empty
// fix becomes an empty optional, not an empty string.
struct FindingJson {
  std::string check;
  std::string status;
  std::string detail;
  std::optional<std::string> fix;
  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("check", &FindingJson::check), base::Field("status", &FindingJson::status),
        base::Field("detail", &FindingJson::detail), base::Field("fix", &FindingJson::fix));
  }
};

// The top-level JSON document: the agent version, the problem count, "ok" when that count is zero,
// and the findings in report order.
struct CheckJson {
  std::string version;
  bool ok = false;
  int64_t problems = 0;
  std::vector<FindingJson> checks;
  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("version", &CheckJson::version), base::Field("ok", &CheckJson::ok),
        base::Field("problems", &CheckJson::problems), base::Field("checks", &CheckJson::checks));
  }
};

// Only kProblem counts, so notes and other verdicts never change the exit status.
int64_t CountProblems(const std::vector<Finding>& findings) {
  return std::count_if(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.verdict == Finding::Verdict::kProblem; });
}

// allowed_owner is the data folder's owner, or 0 when the folder could not be stat'ed.
SocketFacts GatherSocket(uid_t folder_owner, bool agent_running) {
  SocketFacts facts;
  facts.path = platform::PipePath();
  facts.allowed_owner = folder_owner;
  facts.agent_running = agent_running;
  struct stat st {};
  // Through the link the package puts in /run: clients open what it points at.
  if (stat(facts.path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing; any other failure, EACCES for example, keeps missing false
    // and carries strerror's text.
    facts.missing = errno == ENOENT;
    facts.error = facts.missing ? "missing" : std::strerror(errno);
    return facts;
  }
  facts.is_socket = S_ISSOCK(st.st_mode);
  facts.owner = st.st_uid;
  facts.mode = st.st_mode;
  return facts;
}

// The folder itself and everything under it that others could reach.
Finding GatherFolderModes(const std::string& folder) {
  struct stat st {};
  // An unreadable folder still yields a finding, with the error text and no entries.
  if (stat(folder.c_str(), &st) != 0) return CheckDataFolderModes(folder, std::strerror(errno), {});
  std::vector<ModeFacts> entries = {{folder, st.st_mode}};
  std::error_code ec;
  namespace fs = std::filesystem;
  // The walk stops at the first iteration error. Symlinks are skipped, and an entry that lstat
  // cannot read is left out silently.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (lstat(it->path().c_str(), &st) == 0) entries.push_back({it->path().string(), st.st_mode});
  }
  return CheckDataFolderModes(folder, "", entries);
}

// Any read failure, a missing file included, becomes nullopt, so the check sees only "absent" or
// the text.
std::optional<std::string> ReadText(const std::string& path) {
  auto text = core::ReadFileToBytes(path);
  if (!text) return std::nullopt;
  return *text;
}

// The agent's connection goes through this proxy when set; the probe cannot stand in for it.
std::string HttpsProxy() {
  // The upper-case name wins when both are set; an empty value counts as unset.
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

std::vector<Finding> RunHealthChecks() {
  std::vector<Finding> found;
  const StatusReport status = GatherStatus(kSocketTimeout);
  // The pid is 0 without a snapshot. The socket error is passed only while the agent runs, so a
  // stopped agent's failed connection is not reported as a socket fault.
  found.push_back(CheckAgent({status.running, status.snapshot ? status.snapshot->pid : 0,
                              status.running ? status.socket_error : ""}));

  struct stat folder_stat {};
  const bool folder_found = stat(status.data_folder.c_str(), &folder_stat) == 0;
  // An owner of 0 is used when the data folder is missing.
  found.push_back(CheckSocket(GatherSocket(folder_found ? folder_stat.st_uid : 0, status.running)));
  found.push_back(GatherFolderModes(status.data_folder));

  const auto domain = core::GetConfig("domain");
  const std::string https_proxy = HttpsProxy();
  // With a proxy set, the cloud check is a single kNote, which is not counted as a problem, and
  // nothing is probed.
  if (!https_proxy.empty()) {
    found.push_back({"cloud", Finding::Verdict::kNote,
                     fmt::format("reached through the proxy {}; not probed from here", https_proxy),
                     ""});
  } else {
    for (Finding& f : CheckCloud(
             ProbeCloud(domain ? std::string(base::TrimSpace(*domain)) : "", kCloudTimeout))) {
      found.push_back(std::move(f));
    }
  }

  found.push_back(CheckDeviceStatus(status.device_status));
  // A stale online flag from a stopped agent is ignored.
  const bool online = status.running && status.online.value_or(false);
  found.push_back(CheckLastConnection(online, status.snapshot ? status.snapshot->last_connected : 0,
                                      static_cast<int64_t>(std::time(nullptr))));
  // The && binds before ?:, so pending activities are passed only when the agent runs and a
  // snapshot exists.
  found.push_back(CheckPendingActivities(
      status.running && status.snapshot ? status.snapshot->pending_activities : std::nullopt,
      online));

  struct statvfs fs {};
  // f_bavail is the space left to unprivileged users; for example 1000 blocks of 4096 bytes give
  // 4096000 bytes. When statvfs fails, no disk finding is added at all.
  if (statvfs(status.data_folder.c_str(), &fs) == 0) {
    found.push_back(CheckDiskSpace(status.data_folder,
                                   static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize,
                                   static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize));
  }
  found.push_back(CheckPamProfile(ReadText("/etc/pam.d/common-auth")));
  found.push_back(CheckNssEntry(ReadText("/etc/nsswitch.conf")));
  return found;
}

// The verdict is padded to 8 columns, as in "PROBLEM  socket: missing", and a fix goes on its own
// line under a blank verdict column. The summary reads "1 problem found" for one and "3 problems
// found" for three.
std::string FormatCheckText(const std::vector<Finding>& findings) {
  std::string out = fmt::format("orra-agent {} check\n", core::kAgentVersion);
  for (const Finding& f : findings) {
    const std::string_view verdict =
        f.verdict == Finding::Verdict::kProblem ? "PROBLEM" : VerdictName(f.verdict);
    out += fmt::format("{:<8} {}: {}\n", verdict, f.check, f.detail);
    if (!f.fix.empty()) out += fmt::format("{:<8} fix: {}\n", "", f.fix);
  }
  const int64_t problems = CountProblems(findings);
  out += problems == 0 ? "no problem found\n"
                       : fmt::format("{} problem{} found\n", problems, problems == 1 ? "" : "s");
  return out;
}

// Unlike the text form, every verdict, kProblem included, is spelled by VerdictName.
std::string FormatCheckJson(const std::vector<Finding>& findings) {
  CheckJson out;
  out.version = std::string(core::kAgentVersion);
  out.problems = CountProblems(findings);
  out.ok = out.problems == 0;
  for (const Finding& f : findings) {
    out.checks.push_back({f.check, std::string(VerdictName(f.verdict)), f.detail,
                          f.fix.empty() ? std::nullopt : std::optional<std::string>(f.fix)});
  }
  return base::json::Encode(out) + "\n";
}

// Stray output from the checks goes to stderr while out.Print writes the report. A failed print
// returns 1 even when no problem was found.
int RunCheckCommand(bool json) {
  platform::ScopedStdoutToStderr out;
  const std::vector<Finding> findings = RunHealthChecks();
  if (out.Print(json ? FormatCheckJson(findings) : FormatCheckText(findings)).failed()) return 1;
  return CountProblems(findings) == 0 ? 0 : 1;
}

}  // namespace orra::agent
