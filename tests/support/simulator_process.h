#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orra::support {

// orra-cloud-sim serving on loopback: its folder `dir` (port, CA, journal, its own output in
// sim.out) and its state file `state`; stopped with the object.
class SimulatorProcess {
 public:
  // `program` is the simulator's path, `env` its whole environment.
  SimulatorProcess(const std::string& program, std::string dir, std::string state,
                   const std::vector<std::string>& env);
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // False when the simulator did not come up.
  bool started() const { return !domain_.empty(); }
  // "127.0.0.1:PORT", what the agent dials.
  const std::string& domain() const { return domain_; }
  const std::string& dir() const { return dir_; }
  const std::string& state() const { return state_; }
  // The authority that signed the simulator's certificate, for SSL_CERT_FILE.
  std::string ca() const { return dir_ + "/ca.pem"; }

  // Lets this process and the programs it starts reach the simulator: its authority trusted, no
  // proxy in the way.
  void TrustFromThisProcess() const;

 private:
  std::string dir_;
  std::string state_;
  std::string domain_;
  pid_t pid_ = -1;
};

}  // namespace orra::support
