#pragma once

// Stand-ins for running the sync engine alone: a user-sync lock that is always free and a
// login manager with no sign-in waiting.

#include "cloud_signin/login_manager.h"
#include "core/syslock.h"

namespace orra::directory::testing {

class FreeLock : public core::ISystemLock {
 public:
  base::Error Lock() override { return {}; }
  base::Error TryLock(std::chrono::nanoseconds) override { return {}; }
  base::Error Unlock() override { return {}; }
};

class NoWaiters : public cloud_signin::ILoginManager {
 public:
  base::Result<accounts::UserCtx> Request(std::string_view, std::chrono::seconds) override {
    return base::Fail(base::Error::New("no sign-in waits here"));
  }
  void Done(const accounts::UserCtx&, bool) override {}
};

}  // namespace orra::directory::testing
