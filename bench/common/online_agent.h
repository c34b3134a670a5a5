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
#include "logon/srp/srp.h"

namespace orra::bench {

namespace srp = logon::srp;

// The bench user. One PBKDF2 iteration keeps the client's password work from hiding the
// agent's share.
inline constexpr std::string_view kBenchUser = "bench";
inline constexpr std::string_view kBenchUserId = "id-bench";
inline constexpr std::string_view kBenchPassword = "bench password";
inline constexpr std::string_view kBenchSaltHex = "C0FFEE1122334455";
inline constexpr std::string_view kBenchHashMeta = R"({"iterations":1})";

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
  ~ConnectedDevice();
  ConnectedDevice(const ConnectedDevice&) = delete;
  ConnectedDevice& operator=(const ConnectedDevice&) = delete;

  // PROGRAMDATA of the device, and the agent's data folder inside it.
  const std::string& programdata() const { return programdata_; }
  std::string folder() const { return programdata_ + "/Kavolane/OrraIdentityAgent"; }
  std::string pipe() const { return programdata_ + "/agent.sock"; }
  // "127.0.0.1:PORT"
  const std::string& address() const { return address_; }
  // The variables an agent or tool for this device runs with.
  std::vector<std::string> Environment() const;

  // Adds the bench user to the directory, licensed (the agent asks for it at each sign-in).
  void AddBenchUser() const;

 private:
  std::string sim_;
  std::string programdata_;
  std::string address_;
  pid_t pid_ = -1;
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

 private:
  std::unique_ptr<cloud::ConnectionInterface> connection_;
  std::string request_;
};

}  // namespace orra::bench
