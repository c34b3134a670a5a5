/*
 * Runs the cloud simulator as a child process serving from its folder and learns its loopback
 * address from the port file it writes there. The constructor starts the child and waits for that
 * file. started() reports whether an address was found, and the destructor stops the child with
 * SIGTERM and a 10 s limit.
 */
#include "simulator_process.h"

#include <cstdlib>
#include <filesystem>

#include "base/testing/eventually.h"
#include "programs.h"

namespace orra::support {

using namespace std::chrono_literals;

SimulatorProcess::SimulatorProcess(const std::string& program, std::string dir, std::string state,
                                   const std::vector<std::string>& env)
    : dir_(std::move(dir)), state_(std::move(state)) {
  std::filesystem::create_directories(dir_);
  // Standard error goes into sim.out together with standard output, because errors_too defaults to
  // true.
  pid_ = Spawn(program, {"serve", "--state", state_, "--dir", dir_}, env,
               {.output = dir_ + "/sim.out"});
  if (pid_ < 0) return;
  // The port file is complete once its line ends.
  const std::string port_file = dir_ + "/port";
  // Waiting for the trailing newline keeps a half-written file from being read. If the file never
  // completes, domain_ stays empty and started() is false, but the child is still stopped by the
  // destructor.
  if (base::testing::Eventually([&] { return ReadText(port_file).ends_with('\n'); })) {
    const std::string port = ReadText(port_file);
    domain_ = "127.0.0.1:" + port.substr(0, port.find_first_of(" \n"));
  }
}

SimulatorProcess::~SimulatorProcess() {
  if (pid_ > 0) Stop(pid_, 10s);
}

// Changes this process's own environment, so programs started afterwards inherit it, including
// through EnvironmentWith, which copies environ.
void SimulatorProcess::TrustFromThisProcess() const {
  setenv("SSL_CERT_FILE", ca().c_str(), 1);
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "http_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(proxy);
  }
}

}  // namespace orra::support
