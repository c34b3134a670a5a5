/*
 * Tests registry reads against a file-tree substitute. The registry root points into a temp folder
 * where keys are directories and values are files, and a machine-id file there supplies the
 * machine GUID.
 */
#include "core/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/testing/temp_data_folder.h"
#include "platform/system_paths.h"

namespace orra::core {
namespace {

// The registry substitute lives under $ORRA_REGISTRY_ROOT.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.root() + "/etc";
    std::filesystem::create_directories(root_);
    // Held in an optional so the override can be built once root_ is known, and dropped in
    // TearDown.
    paths_.emplace(platform::SystemPaths{.registry_root = root_});
    // Thirty-two hex digits with a trailing newline; GetMachineGuid is expected to drop the
    // newline and group them 8-4-4-4-12.
    std::ofstream(root_ + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
  }
  void TearDown() override { paths_.reset(); }
  void SetPrefix(const std::string& value) {
    std::filesystem::create_directories(root_ + "/Kavolane/OrraIdentityAgentCustom");
    std::ofstream(root_ + "/Kavolane/OrraIdentityAgentCustom/CustomUUIDPrefix") << value;
  }

  testing::TempDataFolder folder_;
  std::string root_;
  std::optional<platform::ScopedSystemPathsForTesting> paths_;
};

TEST_F(RegistryTest, MachineGuidIsFormatted) {
  EXPECT_EQ(*GetMachineGuid(), "01234567-89ab-cdef-0123-456789abcdef");
}

TEST_F(RegistryTest, CustomPrefixForms) {
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "") << "no key";
  std::filesystem::create_directories(root_ + "/Kavolane/OrraIdentityAgentCustom");
  // The key directory now exists but holds no value file.
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "") << "no value";

  setenv("COMPUTERNAME", "PC42", 1);
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"%kavomachineguid%", "01234567-89ab-cdef-0123-456789abcdef"},
      {"%KAVOMACHINEGUID%", "01234567-89ab-cdef-0123-456789abcdef"},
      {"%COMPUTERNAME%-A", "PC42-A"},
      {"plain", "plain"},
      {"%NO_SUCH_VARIABLE_X%-B", "%NO_SUCH_VARIABLE_X%-B"},
  };
  // Each pass overwrites the same value file. An undefined variable is left as written.
  for (const auto& c : cases) {
    SetPrefix(c.value);
    EXPECT_EQ(GetCustomBiosUUIDPrefix(), c.want) << c.value;
  }
}

}  // namespace
}  // namespace orra::core
