#pragma once

// The judgements of `orra-agent check`, one per thing that makes sign-in fail, each from facts
// gathered elsewhere: what is wrong, and what fixes it. Kept apart from the gathering so every
// verdict can be shown with made-up facts.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orra::agent {

struct Finding {
  enum class Verdict { kOk, kProblem, kNote };
  std::string check;  // "agent", "socket", "clock", ...
  Verdict verdict = Verdict::kOk;
  std::string detail;
  std::string fix;  // empty unless a problem
};

std::string_view VerdictName(Finding::Verdict verdict);

struct AgentFacts {
  bool running = false;
  int64_t pid = 0;
  // The answer of the running agent on its socket; empty when it answered.
  std::string socket_error;
};
Finding CheckAgent(const AgentFacts& facts);

struct SocketFacts {
  std::string path;
  std::string error;  // from stat; empty when the socket was found
  bool is_socket = false;
  uid_t owner = 0;
  mode_t mode = 0;
  uid_t allowed_owner = 0;  // besides root: the data folder's owner (clients accept the same)
  bool missing = false;     // no file at the path
  bool agent_running = false;
};
Finding CheckSocket(const SocketFacts& facts);

// The data folder (first) and every entry under it, with their modes.
struct ModeFacts {
  std::string path;
  mode_t mode = 0;
};
Finding CheckDataFolderModes(const std::string& folder, const std::string& error,
                             const std::vector<ModeFacts>& entries);

// What a probe of the cloud's domain learnt, step by step; a step not reached is unset.
struct CloudProbe {
  std::string domain;
  std::optional<std::string> dns_error;
  std::optional<std::string> tcp_error;
  std::optional<std::string> tls_error;
  // The cloud's clock minus ours, from the Date of its answer.
  std::optional<std::chrono::seconds> clock_offset;
};
std::vector<Finding> CheckCloud(const CloudProbe& probe);

// The offset beyond which signatures and one-time passwords stop matching.
inline constexpr std::chrono::seconds kClockTolerance{60};

Finding CheckDeviceStatus(std::string_view status);

// `last_connected` in Unix seconds, 0 for never.
Finding CheckLastConnection(bool online, int64_t last_connected, int64_t now);

Finding CheckPendingActivities(std::optional<int64_t> pending, bool online);

Finding CheckDiskSpace(const std::string& folder, uint64_t free_bytes, uint64_t total_bytes);

// pam.d/common-auth's text: whether pam_orra.so is in the stack.
Finding CheckPamProfile(std::optional<std::string_view> common_auth);
// nsswitch.conf's text: whether the passwd line names orra.
Finding CheckNssEntry(std::optional<std::string_view> nsswitch);

}  // namespace orra::agent
