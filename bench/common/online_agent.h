#pragma once

// The pieces of a sign-in bench: the bench user and its SRP arithmetic, the simulator with a
// registered device, the real agent running on that device's folder, and a bare connection to
// the simulator for floors.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/connection.h"
#include "logon/protocol/srp/srp.h"
#include "support/simulator_process.h"

namespace orra::bench {

namespace srp = logon::srp;

// The bench user. One PBKDF2 iteration keeps the client's password work from hiding the
// agent's share.
inline constexpr std::string_view kBenchUser = "bench";
inline constexpr std::string_view kBenchUserId = "id-bench";
inline constexpr std::string_view kBenchPassword = "bench password";
inline constexpr std::string_view kBenchSaltHex = "C0FFEE1122334455";
inline constexpr std::string_view kBenchHashMeta = R"({"iterations":1})";

// Directory users stored by the agent besides the bench user in the sign-in benches: what the
// agent does per sign-in must not grow with their number.
inline constexpr int kStoredDirectoryUsers = 10000;

// v = g^x of the bench user.
srp::BigNum BenchVerifier();
// Both sides' arithmetic of one handshake of the bench user, in one thread: the client's x
// and A, the server's B and K, M and both proofs.
void SrpBothSides(const BIGNUM* verifier);
// One full sign-in of the bench user (dial, four steps) at the socket `pipe`.
void SignInOnce(const std::string& pipe);

// orra-cloud-sim on loopback (in WORK/sim) and a data folder (WORK/connected) provisioned as
// a device registered with it, its accounts on a simulated machine. This process trusts the
// simulator's authority. The simulator is stopped with the object.
class ConnectedDevice {
 public:
  explicit ConnectedDevice(const std::string& work);
  ConnectedDevice(const ConnectedDevice&) = delete;
  ConnectedDevice& operator=(const ConnectedDevice&) = delete;

  // PROGRAMDATA of the device, and the agent's data folder inside it.
  const std::string& programdata() const { return programdata_; }
  std::string folder() const { return programdata_ + "/Kavolane/OrraIdentityAgent"; }
  std::string pipe() const { return programdata_ + "/agent.sock"; }
  // "127.0.0.1:PORT"
  const std::string& address() const { return sim_.domain(); }
  // The variables an agent or tool for this device runs with.
  std::vector<std::string> Environment() const;

  // The simulator's authority, server certificate and key (for a floor served the same way).
  std::string simFile(std::string_view name) const { return sim_.dir() + "/" + std::string(name); }

  // Adds the bench user to the directory, licensed (the agent asks for it at each sign-in), with
  // a local account: the agent syncs only the directory users this machine has.
  void AddBenchUser() const;
  // Adds `count` licensed directory users, each with a local account on the device's simulated
  // machine: the agent's first sync after it connects stores them all.
  void AddDirectoryUsers(int count) const;
  // Adds `count` licensed directory users with the bench user's password and no local account
  // (for a first sign-in); returns their names.
  std::vector<std::string> AddNewcomers(int count) const;
  // Tells the running agent that the directory assigned those users to this device, as the
  // cloud does.
  void AssignNewcomers(int count) const;
  // Takes those users out of the directory again. The agent keeps their stored rows until its
  // next sync; the simulator reads a small state file again at each request.
  void RemoveDirectoryUsers() const;
  // Waits until the running agent reports `count` stored users.
  void WaitForStoredUsers(int count) const;

 private:
  // Local accounts of these names on the simulated machine, members of its users group.
  void AddLocalAccounts(const std::vector<std::string>& names) const;
  // Licensed directory users of these names, ids `idPrefix` and their index, with the bench
  // user's password.
  void addToDirectory(std::string_view idPrefix, const std::vector<std::string>& names) const;

  support::SimulatorProcess sim_;
  std::string programdata_;
};

// orra-agent on a ConnectedDevice's folder, connected, approved and with its verifier database
// ready; stopped with the object.
class RunningAgent {
 public:
  explicit RunningAgent(const ConnectedDevice& device);
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

 private:
  pid_t pid_ = -1;
};

// A bare signed connection to the simulator as the device: the user request an online sign-in
// makes the agent send, and the reading of its answer, nothing else.
class CloudEcho {
 public:
  explicit CloudEcho(const ConnectedDevice& device);
  ~CloudEcho();
  void Trip();
  // The envelope Trip sends.
  const std::string& request() const { return request_; }

 private:
  std::unique_ptr<cloud::ConnectionInterface> connection_;
  std::string request_;
};

}  // namespace orra::bench
