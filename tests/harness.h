#pragma once

// Runs the real binaries on a throw-away data folder: provisions it, starts the agent with the
// folder's environment, stops it with SIGTERM and reads what it left behind.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orra::e2e {

std::string BinDir();
// The whole content of a file; empty when it cannot be read.
std::string ReadText(const std::string& path);

// Polls `pred` every 20 ms until it holds or `limit` passes; its last answer.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (pred()) return true;
  }
  return pred();
}

class AgentFixture {
 public:
  AgentFixture();
  ~AgentFixture();

  const std::string& programdata() const { return programdata_; }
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

  void StartAgent();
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
  std::string programdata_;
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
  ~CloudSimulator();
  CloudSimulator(const CloudSimulator&) = delete;
  CloudSimulator& operator=(const CloudSimulator&) = delete;

  // False when the simulator did not come up.
  bool started() const { return !domain_.empty(); }
  // "127.0.0.1:PORT", what the agent dials.
  const std::string& domain() const { return domain_; }
  const std::string& dir() const { return dir_; }
  std::string state() const;
  // The CA that signed the simulator's certificate, for SSL_CERT_FILE.
  std::string ca() const { return dir_ + "/ca.pem"; }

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
  void TrustFromThisProcess() const;
  // The journal's lines (one JSON record per message the simulator received or sent).
  std::vector<std::string> Journal() const;

 private:
  const AgentFixture& fixture_;
  std::string dir_;
  std::string domain_;
  pid_t pid_ = -1;
};

}  // namespace orra::e2e
