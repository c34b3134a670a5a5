#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>

namespace orra::core {

enum Flag : int {
  FlagVerifierDbReady = 0,
  FlagMasterKeyReady = 1,
  FlagDeviceStatusReady = 2,
  FlagWebsocketConnected = 3,
  FlagDisconnectedMock = 4,
};

// Readiness flags shared between threads; an index never set reads false.
class FlagWatcher {
 public:
  void Set(std::initializer_list<int> flags);
  void Unset(std::initializer_list<int> flags);
  bool Get(int flag) const;
  // Polls every 100 ms until the flag equals `wanted` (true), the time-out passes or the
  // token is cancelled (false). A negative time-out waits without limit.
  bool Wait(int flag, bool wanted, std::stop_token scope, std::chrono::milliseconds timeout) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<int, bool> flags_;
};

std::unique_ptr<FlagWatcher> NewFlagWatcher();
// The process's one flag set.
FlagWatcher& agentFlags();

}  // namespace orra::core
