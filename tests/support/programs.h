#pragma once

// Running the build's programs from a test or a bench: start one with a given environment and
// files, wait for it without hanging, read what it wrote.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orra::support {

// The whole content of a file; empty when it cannot be read.
std::string ReadText(const std::string& path);

// This process's environment with `extra` ("NAME=value") replacing the variables of the same
// names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

struct SpawnFiles {
  std::string input = "/dev/null";
  std::string output = "/dev/null";  // standard output, created or truncated
  bool errors_too = true;            // standard error into `output` as well; else this process's
};

// Starts `program` with exactly `env`; -1 when it cannot be started.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const SpawnFiles& files = {});

// Waits for `pid` to end; past `limit` it is killed, so a stuck program fails its caller
// instead of hanging it. Returns the wait status.
int WaitOrKill(pid_t pid, std::chrono::milliseconds limit);
// SIGTERM, then WaitOrKill.
int Stop(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace orra::support
