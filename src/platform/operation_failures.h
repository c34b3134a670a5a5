#pragma once

// The per-operation failure switch of the test fakes (platform/testing/) and the simulated
// account backend: a test says which operation fails and with what error; every other operation
// goes on working. Each implementation names its operations in an enum and asks Check(op) at the
// start of each one.

#include <map>
#include <mutex>

#include "base/error.h"

namespace orra::platform {

template <typename Op>
class OperationFailures {
 public:
  // `op` fails with `err` on every call from now on, until Clear(op).
  void Fail(Op op, base::Error err) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(op, std::move(err));
  }
  // `op` fails with `err` on its next call only.
  void FailOnce(Op op, base::Error err) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(op, std::move(err));
    once_[op] = true;
  }
  void Clear(Op op) {
    std::lock_guard lock(mu_);
    failures_.erase(op);
    once_.erase(op);
  }
  // Counts the call; gives the failure set for `op`, or success.
  base::Error Check(Op op) {
    std::lock_guard lock(mu_);
    ++calls_[op];
    auto it = failures_.find(op);
    if (it == failures_.end()) return base::Error();
    base::Error err = it->second;
    if (once_.erase(op) == 1) failures_.erase(it);
    return err;
  }
  // How often `op` was called, failed calls included.
  int Calls(Op op) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<Op, base::Error> failures_;
  std::map<Op, bool> once_;  // failures that end after one call
  std::map<Op, int> calls_;
};

}  // namespace orra::platform
