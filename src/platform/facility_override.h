#pragma once

// The override slot every behavioural facility shares: Get...() answers the instance a test put
// in place, else the live one. ScopedOverride<T> is the facility's ScopedXForTesting.

#include <atomic>

namespace orra::platform {

template <typename T>
class ScopedOverride {
 public:
  // Makes Current() answer `instance` until this goes out of scope; the previous one (an outer
  // override, or none) comes back then. `instance` must outlive the scope. Scopes nest and are
  // not meant to be set up while other threads use the facility.
  explicit ScopedOverride(T& instance) : previous_(slot().exchange(&instance)) {}
  ~ScopedOverride() { slot().store(previous_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  static T& Current(T& live) {
    T* instance = slot().load();
    return instance != nullptr ? *instance : live;
  }

 private:
  static std::atomic<T*>& slot() {
    static std::atomic<T*> instance{nullptr};
    return instance;
  }
  T* previous_;
};

}  // namespace orra::platform
