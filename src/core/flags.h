#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <stop_token>

#include "base/mutex.h"

namespace orra::core {

// Scoped, so a flag never mixes with a plain number; the constants below are the names callers use.
enum class Flag : int {
  kVerifierDbReady = 0,
  kMasterKeyReady = 1,
  kDeviceStatusReady = 2,
  kWebsocketConnected = 3,
  kDisconnectedMock = 4,
};
inline constexpr Flag FlagVerifierDbReady = Flag::kVerifierDbReady;
inline constexpr Flag FlagMasterKeyReady = Flag::kMasterKeyReady;
inline constexpr Flag FlagDeviceStatusReady = Flag::kDeviceStatusReady;
inline constexpr Flag FlagWebsocketConnected = Flag::kWebsocketConnected;
inline constexpr Flag FlagDisconnectedMock = Flag::kDisconnectedMock;

// Readiness flags shared between threads; an index never set reads false.
class FlagWatcher {
 public:
  void Set(std::initializer_list<Flag> flags);
  void Unset(std::initializer_list<Flag> flags);
  bool Get(Flag flag) const;
  // Polls every 100 ms until the flag equals `wanted` (true), the time-out passes or the
  // token is cancelled (false). A negative time-out waits without limit.
  bool Wait(Flag flag, bool wanted, std::stop_token scope, std::chrono::milliseconds timeout) const;

 private:
  mutable base::SharedMutex mu_;
  std::map<Flag, bool> flags_ GUARDED_BY(mu_);
};

std::unique_ptr<FlagWatcher> NewFlagWatcher();

}  // namespace orra::core
