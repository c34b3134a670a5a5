/*
 * Tests PrepareDataFolder against throw-away data folders: a fresh folder gets both files with
 * owner-only modes, files already present keep their content and are left out of `written`, and a
 * missing folder is an error that creates nothing.
 */
#include "agent/prepare_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"

namespace orra::agent {
namespace {

using ::orra::base::testing::IsOk;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A throw-away data folder.
class PrepareDataFolderTest : public ::testing::Test {
 protected:
  // Starts without either file, which the first test relies on.
  core::testing::TempDataFolder folder_;
};

TEST_F(PrepareDataFolderTest, WritesWhatTheFirstStartNeedsOwnerOnly) {
  std::vector<std::string> written;
  ASSERT_THAT(PrepareDataFolder(written), IsOk());
  EXPECT_THAT(written, ElementsAreArray({"config_version", "device_status"}));
  EXPECT_EQ(folder_.Read("config_version"), "4");
  EXPECT_EQ(folder_.Read("device_status"), "newly_installed");
  // Taken at the first start, on the machine that runs the installation.
  EXPECT_FALSE(std::filesystem::exists(folder_.File("device_signature")));
  for (const std::string& name : written) {
    struct stat st {};
    ASSERT_EQ(::stat(folder_.File(name).c_str(), &st), 0) << name;
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so any of those being set
    // would also fail the 0600 check.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

// A reinstall or an upgrade finds some files already there: they are the device's, kept as
// they are.
TEST_F(PrepareDataFolderTest, NeverReplacesAFileThatExists) {
  const std::vector<std::string> all = {"config_version", "device_status"};
  // Every non-empty subset of `all`; the empty one is the first test.
  const std::vector<std::set<std::string>> cases = {
      {"config_version"},
      {"device_status"},
      {"config_version", "device_status"},
  };
  for (const auto& present : cases) {
    // A fresh folder per case, so files written by an earlier case do not count as present.
    core::testing::TempDataFolder folder;
    std::vector<std::string> want;
    for (const std::string& name : all) {
      if (present.contains(name)) {
        // Content unlike anything PrepareDataFolder writes, so a replacement would show in the
        // check below.
        folder.Write(name, "kept " + name);
      } else {
        want.push_back(name);
      }
    }
    std::vector<std::string> written;
    ASSERT_THAT(PrepareDataFolder(written), IsOk());
    EXPECT_EQ(written, want);
    for (const std::string& name : present) EXPECT_EQ(folder.Read(name), "kept " + name);
  }
}

TEST_F(PrepareDataFolderTest, MakesNoDataFolder) {
  std::filesystem::remove_all(folder_.path());
  std::vector<std::string> written;
  const base::Error err = PrepareDataFolder(written);
  ASSERT_TRUE(err.failed());
  EXPECT_THAT(err.Text(), HasSubstr("does not exist"));
  EXPECT_THAT(written, IsEmpty());
  // The function must fail rather than make the folder itself.
  EXPECT_FALSE(std::filesystem::exists(folder_.path()));
}

}  // namespace
}  // namespace orra::agent
