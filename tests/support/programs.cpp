/*
 * Starts the build's programs with posix_spawn, with an explicit environment and redirected
 * standard streams, and reaps them within a time limit. EnvironmentWith builds the vector that
 * Spawn takes as the child's whole environment. Stop sends SIGTERM and hands over to WaitOrKill,
 * which falls back to SIGKILL, so a stuck child cannot block the caller.
 */
#include "programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/testing/eventually.h"

extern char** environ;

namespace orra::support {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  // Each name keeps its '=', so "PATH=" does not match "PATHX=…". An entry with no '=' makes find
  // return npos, and npos + 1 wraps to 0, so its prefix is empty; an empty prefix matches, and
  // drops, every inherited variable.
  for (const auto& e : extra) names.push_back(e.substr(0, e.find('=') + 1));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    if (std::ranges::none_of(names, [&](const std::string& n) { return kv.starts_with(n); })) {
      env.emplace_back(kv);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const SpawnFiles& files) {
  // argv[0] is the program path itself. The const_casts only satisfy posix_spawn's char* const[]
  // parameters, and the strings they point into live until the call returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in order: fd 0 is reopened on `input`, then fd 1 on `output` with mode 0600,
  // and only then is fd 1 duplicated onto fd 2. That order makes standard error share the output
  // file.
  posix_spawn_file_actions_addopen(&actions, 0, files.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, files.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (files.errors_too) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and it does not search PATH, so
  // `program` must be a path.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitOrKill(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child still runs. It returns the pid once the child
  // has ended, and -1 on error, and both of those end the wait.
  if (!base::testing::Eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit)) {
    // After SIGKILL the blocking waitpid reaps the child, so no zombie is left. The returned
    // status then shows the kill signal.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return status;
}

int Stop(pid_t pid, std::chrono::milliseconds limit) {
  kill(pid, SIGTERM);
  return WaitOrKill(pid, limit);
}

}  // namespace orra::support
