#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/startup_hooks.h"
#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"
#include "platform/testing/fake_system_volume.h"
#include "vault/keys.h"

namespace orra::agent {
namespace {

using ::orra::base::testing::IsError;
using Op = platform::fake::FakeSystemVolume::Op;

// Without k2 the device key derives from the platform's system volume, whatever instance the
// platform gives at that moment, and its failure reaches the caller unchanged.
TEST(AgentHooksTest, DeviceKeyDerivesFromThePlatformSystemVolume) {
  core::testing::TempDataFolder data;
  platform::fake::FakeSystemVolume volume("6d1f0c2b-8e4a-4b3c-9d2e-7f8a9b0c1d2e");
  platform::ScopedSystemVolumeForTesting scope(volume);
  (void)AgentHooks();

  auto key = vault::GetKey2();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, *vault::DeriveKey2("6d1f0c2b-8e4a-4b3c-9d2e-7f8a9b0c1d2e"));

  const base::Error gone = base::Error::New("volume gone");
  volume.failures().Fail(Op::kGetSystemVolumeUuid, gone);
  EXPECT_THAT(vault::GetKey2(), IsError(gone));
  vault::BindSystemVolumeUuid(nullptr);
}

}  // namespace
}  // namespace orra::agent
