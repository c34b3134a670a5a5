#pragma once

// Runs the real binaries on a throw-away data folder: provisions it, starts the agent with the
// folder's environment, stops it with SIGTERM and reads what it left behind.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orra::e2e {

std::string BinDir();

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
  int Provision(const std::vector<std::string>& args = {}) const {
    return RunTool("orra-provision", args);
  }

  void StartAgent();
  // Sends `signal` (SIGTERM by default), then waits; returns how long the agent took to exit.
  std::chrono::milliseconds StopAgent(int signal = SIGTERM);
  // The wait status of the last StopAgent (see waitpid).
  int stop_status() const { return stop_status_; }
  // True when a client can connect to the agent's logon socket now.
  bool LogonSocketAccepts() const;
  bool AgentRunning() const;
  pid_t agent_pid() const { return agent_; }
  // Waits until service.log contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const;
  // Waits for the agent's READY notice, sent when its start-up has ended (done or idle), and
  // returns the STATUS text that came with it; nothing when no notice came in time.
  std::optional<std::string> WaitForStartupEnded(std::chrono::milliseconds limit) const;

 private:
  std::vector<std::string> Environment() const;

  std::string programdata_;
  std::string folder_;
  std::string notify_path_;
  int notify_fd_ = -1;  // the service manager's end: a datagram socket the agent notifies
  pid_t agent_ = -1;
  int stop_status_ = -1;
};

}  // namespace orra::e2e
