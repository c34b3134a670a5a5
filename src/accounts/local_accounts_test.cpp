/*
 * Tests which backend ConfiguredAccounts binds. The fixture supplies a temporary data folder for
 * settings and installs a simulated machine as the platform's account API while it lives.
 * Comparing the address of api() with that machine's therefore tells whether the platform's
 * accounts or another backend was bound.
 */
#include "accounts/local_accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/testing/simulated_machine.h"
#include "base/testing/error_matchers.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "log/testing/log_sink.h"

namespace orra::accounts {
namespace {

using ::orra::base::testing::IsOk;
using ::testing::Contains;
using ::testing::HasSubstr;

// The machine the platform answers for in these tests, so none reaches this machine's accounts.
class ConfiguredAccountsTest : public ::testing::Test {
 protected:
  core::testing::TempDataFolder data_;
  testing::SimulatedMachineFile platform_machine_;
  // Declared after platform_machine_, so the simulated machine exists before it is installed.
  platform::ScopedAccountApiForTesting platform_{platform_machine_.api()};
};

TEST_F(ConfiguredAccountsTest, NoSettingIsThePlatformsAccounts) {
  ConfiguredAccounts configured;
  EXPECT_EQ(&configured.api(), &platform_machine_.api());
}

TEST_F(ConfiguredAccountsTest, TheNamedBackendIsBoundWhenMade) {
  testing::SimulatedMachineFile named;
  named.AddAccount("alice");
  // Points the setting at a second simulated machine; finding "alice" shows that listings come
  // from it.
  ASSERT_THAT(core::SetConfig(kConfigAccountBackend, "simulated:" + named.api().path()), IsOk());
  ConfiguredAccounts configured;
  EXPECT_NE(&configured.api(), &platform_machine_.api());
  auto names = configured.accounts().List();
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_THAT(*names, Contains("alice"));
}

TEST_F(ConfiguredAccountsTest, ASettingNotUnderstoodFailsEveryOperationInsteadOfThisMachines) {
  log::testing::ScopedLogSink logged;
  ASSERT_THAT(core::SetConfig(kConfigAccountBackend, "nis:somewhere"), IsOk());
  ConfiguredAccounts configured;
  EXPECT_NE(&configured.api(), &platform_machine_.api());
  EXPECT_FALSE(configured.accounts().List().has_value());
  EXPECT_FALSE(configured.accounts().IsExists("alice").has_value());
  // The failing backend also logs the reason, prefixed with the setting's key.
  EXPECT_THAT(logged.Text(), HasSubstr("account_backend: unknown account backend"));
}

}  // namespace
}  // namespace orra::accounts
