#include "platform/linux/process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace orra::platform {
namespace {

// The program's file: argv[0] itself when it names a path, else the first match in PATH.
// Looked up before fork, since the child may only make async-signal-safe calls.
base::Result<std::string> findProgram(const std::string& name) {
  if (name.empty()) return base::Fail(base::Error::New("no program to start"));
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(
           path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::Fail(base::Errorf("{} not found in PATH", name));
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

enum class Wait { kStarted, kExited };

// Starts the program in a new session. kStarted forks twice, so the program is nobody's child
// in the agent's process tree and returns once it runs; kExited waits for a short-lived
// helper's exit and fails on a non-zero status. An exec failure comes back through a
// close-on-exec pipe; end of file on it means the exec succeeded.
base::Error spawn(const LaunchRequest& request, Wait wait) {
  ORRA_ASSIGN_OR_RETURN(std::string program, findProgram(request.argv.at(0)));
  std::vector<std::string> args = request.argv;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), request.extraEnv.begin(), request.extraEnv.end());
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child < 0) {
    const int saved = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    return base::ErrnoError("fork", saved);
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    if (wait == Wait::kStarted && ::fork() != 0) ::_exit(0);  // the grandchild is adopted by init
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int failure = errno;
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  if (devnull >= 0) ::close(devnull);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int failure = 0;
  ssize_t n;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure))
    return base::ErrnoError("exec " + program, failure);
  if (wait == Wait::kExited && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return base::Errorf("{} failed (wait status {})", request.argv.at(0), status);
  }
  return {};
}

// Under systemd a child would share the agent's control group and die with it when the
// package restarts the service; a transient unit of its own lives on.
class LinuxProcessLauncher : public ProcessLauncher {
 public:
  base::Error StartDetached(const LaunchRequest& request) override {
    if (request.argv.empty()) return base::Error::New("no program to start");
    if (::sd_booted() <= 0 || !findProgram("systemd-run")) return spawn(request, Wait::kStarted);
    std::vector<std::string> argv = {"systemd-run", "--no-block", "--collect", "--quiet"};
    for (const std::string& var : request.extraEnv) argv.push_back("--setenv=" + var);
    argv.push_back("--");
    argv.insert(argv.end(), request.argv.begin(), request.argv.end());
    // With --no-block systemd-run returns once the unit is queued; its status says whether.
    return spawn({argv, {}}, Wait::kExited);
  }
};

}  // namespace

base::Error StartInNewSession(const LaunchRequest& request) {
  if (request.argv.empty()) return base::Error::New("no program to start");
  return spawn(request, Wait::kStarted);
}

ProcessLauncher& LiveProcessLauncher() {
  static LinuxProcessLauncher launcher;
  return launcher;
}

}  // namespace orra::platform
