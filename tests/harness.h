#pragma once

// Runs the real binaries on a throw-away data folder: provisions it, starts the agent with the
// folder's environment, stops it with SIGTERM and reads what it left behind.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "support/programs.h"
#include "support/simulator_process.h"

namespace orra::e2e {

using base::testing::Eventually;
using support::ReadText;

std::string BinDir();

class AgentFixture {
 public:
  AgentFixture();
  ~AgentFixture();

  const std::string& programdata() const { return programdata_.path(); }
  const std::string& folder() const { return folder_; }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  std::string Read(const std::string& name) const;
  void Write(const std::string& name, const std::string& content) const;

  // Runs a companion tool with this fixture's environment; returns its exit status.
  int RunTool(const std::string& tool, const std::vector<std::string>& args,
              std::string* output = nullptr) const;
  // Runs any program with this fixture's environment plus `extra_env` ("NAME=value"), `input`
  // on its standard input; returns its exit status, its standard output and error in `output`.
  int RunProgram(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env, const std::string& input,
                 std::string* output = nullptr) const;
  // Writes the data folder with orra-provision. The agent's accounts are a simulated machine
  // in the fixture's folder unless the test names others: a test never lets an agent manage
  // the accounts of the machine it runs on.
  int Provision(const std::vector<std::string>& args = {}) const;
  // The same with another enrolling tool and its whole command line.
  int ProvisionWith(const std::string& tool, const std::vector<std::string>& args) const;

  // Starts the agent with this fixture's environment, `extra_env` ("NAME=value") added or put
  // in place of the same names.
  void StartAgent(const std::vector<std::string>& extra_env = {});
  // Sends `signal` (SIGTERM by default), then waits; returns how long the agent took to exit.
  // An agent that already ended is not signalled.
  std::chrono::milliseconds StopAgent(int signal = SIGTERM);
  // How the agent ended (see waitpid): at the last StopAgent, or by itself as AgentRunning saw.
  int stop_status() const { return stop_status_; }
  // True when a client can connect to the agent's logon socket now.
  bool LogonSocketAccepts() const;
  // False once the agent has ended; the first call that sees the end keeps its status.
  bool AgentRunning();
  pid_t agent_pid() const { return agent_; }
  // Waits until service.log contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const;
  // Waits for the notice that ends the agent's start-up: READY (done or idle) or a failed
  // start, and returns the STATUS text that came with it; nothing when none came in time.
  std::optional<std::string> WaitForStartupEnded(std::chrono::milliseconds limit) const;

  // The environment the agent and the tools run with: this process's, pointed at the
  // fixture's folders.
  std::vector<std::string> Environment() const;

 private:
  base::testing::TempFolder programdata_{"orra-e2e"};
  std::string folder_;
  std::string notify_path_;
  int notify_fd_ = -1;  // the service manager's end: a datagram socket the agent notifies
  pid_t agent_ = -1;
  int stop_status_ = -1;
};

// A running orra-cloud-sim on loopback beside a fixture: its state file and folder (port, CA,
// journal) inside the fixture's throw-away folder, stopped with the object.
class CloudSimulator {
 public:
  explicit CloudSimulator(const AgentFixture& fixture);
  CloudSimulator(const CloudSimulator&) = delete;
  CloudSimulator& operator=(const CloudSimulator&) = delete;

  // False when the simulator did not come up.
  bool started() const { return process_.started(); }
  // "127.0.0.1:PORT", what the agent dials.
  const std::string& domain() const { return process_.domain(); }
  const std::string& dir() const { return process_.dir(); }
  const std::string& state() const { return process_.state(); }
  // The CA that signed the simulator's certificate, for SSL_CERT_FILE.
  std::string ca() const { return process_.ca(); }

  // Provisions the fixture's data folder as a device registered with this simulator.
  int Provision(const std::vector<std::string>& extra = {}) const;
  // Runs an orra-cloud-sim command against this simulator (--dir added; state commands need
  // --state and --tenant of their own).
  int Run(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Adds a directory user to the simulator's tenant with a licence, so the directory grants it to
  // the device; `extra` are more user-set options (--password, --status, ...).
  int AddUser(const std::string& name, const std::string& id,
              const std::vector<std::string>& extra) const;
  // Lets this process and the programs it starts reach the simulator: its authority trusted, no
  // proxy in the way.
  void TrustFromThisProcess() const { process_.TrustFromThisProcess(); }
  // The journal's lines (one JSON record per message the simulator received or sent).
  std::vector<std::string> Journal() const;

 private:
  const AgentFixture& fixture_;
  support::SimulatorProcess process_;
};

}  // namespace orra::e2e
