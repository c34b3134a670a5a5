#include "platform/system_paths.h"

#include <gtest/gtest.h>

namespace orra::platform {
namespace {

// An inner scope changes only the paths it names, and each scope's end brings back exactly what
// was in force before it.
TEST(ScopedSystemPathsForTesting, NestedScopesChangeOnlyTheirOwnPaths) {
  const std::string registry_before = RegistryRoot();
  const std::string pipe_before = PipePath();
  const std::string data_before = ProgramDataFolder().value();
  {
    ScopedSystemPathsForTesting outer({.program_data = "/outer/data", .pipe = "/outer/sock"});
    {
      ScopedSystemPathsForTesting inner({.pipe = "/inner/sock", .registry_root = "/inner/etc"});
      EXPECT_EQ(ProgramDataFolder().value(), "/outer/data");
      EXPECT_EQ(PipePath(), "/inner/sock");
      EXPECT_EQ(RegistryRoot(), "/inner/etc");
    }
    EXPECT_EQ(ProgramDataFolder().value(), "/outer/data");
    EXPECT_EQ(PipePath(), "/outer/sock");
    EXPECT_EQ(RegistryRoot(), registry_before);
  }
  EXPECT_EQ(ProgramDataFolder().value(), data_before);
  EXPECT_EQ(PipePath(), pipe_before);
  EXPECT_EQ(RegistryRoot(), registry_before);
}

}  // namespace
}  // namespace orra::platform
