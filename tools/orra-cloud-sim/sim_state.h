#pragma once

// The simulated cloud's state: one JSON file of tenants, their devices, directory users and
// licences. The file is the source of truth: the server and the command-line tools (this one
// and orra-provision) each read, change and write it whole under an exclusive file lock, so a
// change made while the server runs is seen by its next request.
//
// Header-only so that orra-provision can register devices without linking the simulator.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "core/files.h"

namespace orra::cloudsim {

struct SimDevice {
  std::string uuid;        // empty until the device first connects with a valid signature
  std::string public_key;  // PEM, verifies the device's upgrade signature
  std::string device_key;  // Base64; seals the master key
  std::string master_key;  // Base64
  std::string r_key;       // Base64; the installer seals it with the master key
  std::string status;      // the status the cloud reports: "updated", "staged", "restricted", ...

  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("uuid", &SimDevice::uuid), base::Field("public_key", &SimDevice::public_key),
        base::Field("device_key", &SimDevice::device_key),
        base::Field("master_key", &SimDevice::master_key), base::Field("r_key", &SimDevice::r_key),
        base::Field("status", &SimDevice::status));
  }
};

struct SimUser {
  std::string id;
  std::string username;
  std::string display_name;
  std::string hash_type;  // names the scheme that turns the password into the SRP x
  std::string hash_meta;
  std::string srp_salt;      // hexadecimal
  std::string srp_verifier;  // hexadecimal
  std::string status = "Active";
  int64_t uid = 0;
  int64_t gid = 0;
  std::string totp_key;
  std::string privilege;
  int64_t version = 1;
  // Device UUIDs the user may sign in on; null: every device of the tenant.
  std::optional<std::vector<std::string>> devices;

  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("id", &SimUser::id), base::Field("username", &SimUser::username),
        base::Field("display_name", &SimUser::display_name),
        base::Field("hash_type", &SimUser::hash_type),
        base::Field("hash_meta", &SimUser::hash_meta), base::Field("srp_salt", &SimUser::srp_salt),
        base::Field("srp_verifier", &SimUser::srp_verifier),
        base::Field("status", &SimUser::status), base::Field("uid", &SimUser::uid),
        base::Field("gid", &SimUser::gid), base::Field("totp_key", &SimUser::totp_key),
        base::Field("privilege", &SimUser::privilege), base::Field("version", &SimUser::version),
        base::Field("devices", &SimUser::devices));
  }
};

struct SimTenant {
  std::vector<SimDevice> devices;
  std::vector<SimUser> users;
  std::vector<std::string> licenses;  // ids of the users licensed for devices

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("devices", &SimTenant::devices),
                           base::Field("users", &SimTenant::users),
                           base::Field("licenses", &SimTenant::licenses));
  }
};

struct SimState {
  std::map<std::string, SimTenant> tenants;

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("tenants", &SimState::tenants));
  }
};

namespace detail {

// Holds an exclusive lock on "<state>.lock" for its lifetime.
class StateLock {
 public:
  explicit StateLock(const std::string& state_path) {
    fd_ = ::open((state_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = base::ErrnoError("open state lock", errno);
    } else if (::flock(fd_, LOCK_EX) != 0) {
      err_ = base::ErrnoError("lock state", errno);
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  const base::Error& error() const { return err_; }

 private:
  int fd_ = -1;
  base::Error err_;
};

inline base::Result<SimState> ReadState(const std::string& path) {
  if (!core::IsFileExist(path)) return SimState{};
  SimState state;
  if (base::Error e = core::ReadFileToStruct(path, state); e.failed()) {
    return base::Fail(base::Wrapf(e, "read state {}: {}", path, e));
  }
  return state;
}

inline base::Error WriteState(const std::string& path, const SimState& state) {
  return core::ReplaceFile(path, base::json::Encode(state));
}

}  // namespace detail

// Reads the state (empty when the file does not exist yet).
inline base::Result<SimState> LoadState(const std::string& path) {
  detail::StateLock lock(path);
  if (lock.error().failed()) return base::Fail(lock.error());
  return detail::ReadState(path);
}

// Reads, lets `change` edit, and writes back unless `change` fails.
inline base::Error UpdateState(const std::string& path,
                               const std::function<base::Error(SimState&)>& change) {
  detail::StateLock lock(path);
  if (lock.error().failed()) return lock.error();
  auto state = detail::ReadState(path);
  if (!state) return state.error();
  if (base::Error e = change(*state); e.failed()) return e;
  return detail::WriteState(path, *state);
}

}  // namespace orra::cloudsim
