#include "platform/linux/process_launcher.h"

#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/linux/subprocess.h"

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

enum class Wait { kStarted, kExited };

// Starts the program in a new session. kStarted detaches it, so the program is nobody's child
// in the agent's process tree, and returns once it runs; kExited waits for a short-lived
// helper's exit and fails on a non-zero status.
base::Error spawn(const LaunchRequest& request, Wait wait) {
  ORRA_ASSIGN_OR_RETURN(std::string program, findProgram(request.argv.at(0)));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), request.extra_env.begin(), request.extra_env.end());
  ORRA_ASSIGN_OR_RETURN(Subprocess child, StartSubprocess({.program = std::move(program),
                                                           .argv = request.argv,
                                                           .env = std::move(env),
                                                           .new_session = true,
                                                           .detach = wait == Wait::kStarted}));
  if (wait == Wait::kStarted) return {};
  const int status = child.Wait();
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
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
    for (const std::string& var : request.extra_env) argv.push_back("--setenv=" + var);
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
