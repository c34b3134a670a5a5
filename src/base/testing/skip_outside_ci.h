#pragma once

// For a test that needs what a developer's machine may lack (root, a system account, mount
// rights, an installed tool): it skips there, saying why. CI runs as root with every package
// and the service account in place, so there the same want is a broken gate and fails the test:
// a check that quietly skips in CI checks nothing.
//   if (::geteuid() != 0) ORRA_SKIP_OUTSIDE_CI("connecting as another uid needs root");

#include <gtest/gtest.h>

#include <cstdlib>

namespace orra::base::testing {

// True when the process runs under the CI gate (`CI` set and not empty, as .ci/run sets it).
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace orra::base::testing

#define ORRA_SKIP_OUTSIDE_CI(why)                               \
  do {                                                          \
    if (::orra::base::testing::InCi()) {                        \
      GTEST_FAIL() << "CI has to run this test, but " << (why); \
    } else {                                                    \
      GTEST_SKIP() << (why);                                    \
    }                                                           \
  } while (false)
