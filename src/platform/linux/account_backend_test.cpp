/*
 * Checks OpenAccountBackend against a table of settings. Each case names the expected outcome, and
 * the loop checks it in one of three ways: an empty pointer with no error, a backend of the right
 * class found by dynamic_cast, or a refusal.
 */
#include <gtest/gtest.h>

#include "platform/account_api.h"
#include "platform/linux/account_linux.h"
#include "platform/simulated/simulated_accounts.h"

namespace orra::platform {
namespace {

// kMachine means success holding an empty pointer, not a backend object.
enum class Want { kMachine, kLinuxUnderPrefix, kSimulated, kRefused };

// A setting that cannot be understood is refused, never read as this machine's accounts.
TEST(OpenAccountBackend, EachSettingGivesItsBackendAndNothingElse) {
  // Matching is exact and case-sensitive: a capital letter, a leading space or a bare prefix is
  // refused.
  const struct {
    const char* setting;
    Want want;
  } cases[] = {
      {"", Want::kMachine},
      {"linux", Want::kMachine},
      {"linux:/tmp/orra-prefix", Want::kLinuxUnderPrefix},
      {"simulated:/tmp/orra-machine.json", Want::kSimulated},
      {"linux:", Want::kRefused},
      {"simulated:", Want::kRefused},
      {"Linux", Want::kRefused},
      {"windows", Want::kRefused},
      {" linux", Want::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("setting \"") + c.setting + "\"");
    auto backend = OpenAccountBackend(c.setting);
    switch (c.want) {
      case Want::kMachine:
        ASSERT_TRUE(backend.has_value());
        EXPECT_EQ(backend->get(), nullptr);
        break;
      case Want::kLinuxUnderPrefix:
        ASSERT_TRUE(backend.has_value());
        EXPECT_NE(dynamic_cast<LinuxAccounts*>(backend->get()), nullptr);
        break;
      case Want::kSimulated: {
        ASSERT_TRUE(backend.has_value());
        auto* simulated = dynamic_cast<SimulatedAccounts*>(backend->get());
        ASSERT_NE(simulated, nullptr);
        // The path is the setting with "simulated:" cut off.
        EXPECT_EQ(simulated->path(), "/tmp/orra-machine.json");
        break;
      }
      case Want::kRefused:
        EXPECT_FALSE(backend.has_value());
        break;
    }
  }
}

}  // namespace
}  // namespace orra::platform
