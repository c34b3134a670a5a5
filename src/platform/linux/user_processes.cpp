#include "platform/linux/user_processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

namespace orra::platform {
namespace {

constexpr auto kTermGrace = std::chrono::milliseconds(3000);
constexpr auto kKillWait = std::chrono::milliseconds(1000);

// The real uid of a running process, from the Uid: line of /proc/<pid>/status; false for a
// process that has ended (a zombie counts as ended: it runs nothing and a signal does nothing).
bool runningAs(pid_t pid, uid_t* uid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return false;
  const size_t state = text->find("\nState:");
  if (state == std::string::npos) return false;
  const size_t letter = text->find_first_not_of(" \t", state + 7);
  if (letter == std::string::npos || (*text)[letter] == 'Z' || (*text)[letter] == 'X') {
    return false;
  }
  const size_t at = text->find("\nUid:");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(*text).substr(at + 5);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *uid);
  return ec == std::errc();
}

// Every process of `uid` listed in /proc, opened as pidfds.
std::vector<ScopedFd> openProcessesOf(uid_t uid) {
  std::vector<ScopedFd> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == getpid()) continue;
    if (ScopedFd fd = OpenOwnedProcess(pid, uid); fd.is_valid()) out.push_back(std::move(fd));
  }
  closedir(dir);
  return out;
}

// Signals each process; keeps those that were still running.
std::vector<ScopedFd> signalAll(std::vector<ScopedFd> pidfds, int signal) {
  std::vector<ScopedFd> running;
  for (ScopedFd& fd : pidfds) {
    if (SignalProcess(fd, signal)) running.push_back(std::move(fd));
  }
  return running;
}

}  // namespace

ScopedFd OpenOwnedProcess(pid_t pid, uid_t owner) {
  if (pid <= 1) return ScopedFd();  // never init, a process group or every process
  ScopedFd fd(pidfd_open(pid, 0));
  if (!fd.is_valid()) return fd;
  uid_t uid = 0;
  // Read after the pidfd was opened: should `pid` now be another process, the pidfd still
  // names the one that ended, and signals through it go nowhere.
  if (!runningAs(pid, &uid) || uid != owner) return ScopedFd();
  return fd;
}

bool SignalProcess(const ScopedFd& pidfd, int signal) {
  return pidfd_send_signal(pidfd.get(), signal, nullptr, 0) == 0;
}

std::vector<ScopedFd> WaitForExit(std::vector<ScopedFd> pidfds, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pidfds.empty()) {
    std::vector<pollfd> polls;
    polls.reserve(pidfds.size());
    for (const ScopedFd& fd : pidfds) polls.push_back({fd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(polls.data(), polls.size(), static_cast<int>(left.count())) <= 0) continue;
    std::vector<ScopedFd> running;
    for (size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
        running.push_back(std::move(pidfds[i]));
      }
    }
    pidfds = std::move(running);
  }
  return pidfds;
}

void EndProcessesOf(uid_t uid, bool* ended) {
  std::vector<ScopedFd> running = signalAll(openProcessesOf(uid), SIGTERM);
  *ended = !running.empty();
  running = WaitForExit(std::move(running), kTermGrace);
  WaitForExit(signalAll(std::move(running), SIGKILL), kKillWait);
}

}  // namespace orra::platform
