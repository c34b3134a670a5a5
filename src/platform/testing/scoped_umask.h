#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace orra::platform::testing {

// Sets the process's file creation mask for one scope, so a test sees the modes the code asks
// for (0 lets nothing but the code under test narrow them).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace orra::platform::testing
