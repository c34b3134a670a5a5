#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/error_matchers.h"
#include "core/config.h"
#include "core/device_status.h"
#include "core/files.h"
#include "core/testing/temp_data_folder.h"

namespace orra::core {
namespace {

using ::orra::base::testing::IsOk;

using testing::TempDataFolder;

TEST(DataFolder, JoinsAndCleansSubPaths) {
  TempDataFolder folder;
  const struct {
    const char* sub;
    std::string want;
  } cases[] = {
      {"", folder.path()},
      {"data/verifier.db", folder.path() + "/data/verifier.db"},
      {"data\\verifier.db", folder.path() + "/data/verifier.db"},
      {"log//./service.log", folder.path() + "/log/service.log"},
      {"data/../tenant", folder.path() + "/tenant"},
  };
  for (const auto& c : cases) {
    auto got = GetDataFolder(c.sub);
    ASSERT_TRUE(got) << c.sub;
    EXPECT_EQ(*got, c.want) << c.sub;
  }
}

TEST(WriteFile, WritesWholeFileWithModeAndReportsFailures) {
  TempDataFolder folder;
  ASSERT_THAT(WriteFile(folder.File("x"), "first long text"), IsOk());
  ASSERT_THAT(WriteFile(folder.File("x"), "short"), IsOk());
  EXPECT_EQ(folder.Read("x"), "short");
  struct stat st {};
  ASSERT_EQ(::stat(folder.File("x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const base::Error err = WriteFile(folder.File("missing/x"), "v");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.Text().rfind("Failed to open file '" + folder.File("missing/x") + "' (", 0), 0u)
      << err.Text();
  EXPECT_TRUE(err.Cause().failed()) << "the cause is kept";
}

TEST(Config, CachesFirstSuccessfulReadOnly) {
  TempDataFolder folder;
  EXPECT_FALSE(GetConfig("tenant")) << "missing file";
  folder.Write("tenant", "t1");
  ASSERT_TRUE(GetConfig("tenant")) << "a failed read is not remembered";
  EXPECT_EQ(*GetConfig("tenant"), "t1");
  folder.Write("tenant", "t2");
  EXPECT_EQ(*GetConfig("tenant"), "t1") << "changes on disk are seen at the next start";

  ASSERT_THAT(SetConfig("tenant", "t3"), IsOk());
  EXPECT_EQ(*GetConfig("tenant"), "t3");
  EXPECT_EQ(folder.Read("tenant"), "t3");
}

TEST(Config, FailedWriteKeepsOldValue) {
  TempDataFolder folder;
  ASSERT_THAT(SetConfig("domain", "a"), IsOk());
  ASSERT_EQ(::chmod(folder.path().c_str(), 0500), 0);
  ::unlink(folder.File("domain").c_str());
  const bool root = ::geteuid() == 0;  // root writes anyway
  const base::Error err = SetConfig("domain", "b");
  ::chmod(folder.path().c_str(), 0700);
  if (!root) {
    EXPECT_TRUE(err.failed());
    EXPECT_EQ(*GetConfig("domain"), "a");
  }
}

TEST(Config, IntegerValuesAndDefaults) {
  const struct {
    const char* content;  // nullptr: no file
    int64_t want;
  } cases[] = {
      {nullptr, 3600}, {"60", 60}, {"60\n", 3600},
      {" 60", 3600},   {"-7", -7}, {"+7", 7},
      {"abc", 3600},   {"", 3600}, {"99999999999999999999", 3600},
  };
  for (const auto& c : cases) {
    TempDataFolder folder;
    if (c.content) folder.Write("report_status_period", c.content);
    EXPECT_EQ(GetIntConfig("report_status_period", 3600), c.want)
        << (c.content ? c.content : "(missing)");
  }
}

TEST(DeviceStatus, LoadsStoresAndKeepsOldValueOnFailure) {
  TempDataFolder folder;
  EXPECT_EQ(GetDeviceStatus(), "init") << "before the file is loaded";
  EXPECT_TRUE(ReloadDeviceStatus().failed()) << "no file";
  EXPECT_EQ(GetDeviceStatus(), "init");

  folder.Write("device_status", "newly_installed");
  ASSERT_THAT(ReloadDeviceStatus(), IsOk());
  EXPECT_EQ(GetDeviceStatus(), "newly_installed");

  ASSERT_THAT(SetDeviceStatus("approved"), IsOk());
  EXPECT_EQ(GetDeviceStatus(), "approved");
  EXPECT_EQ(folder.Read("device_status"), "approved");
  struct stat st {};
  ASSERT_EQ(::stat(folder.File("device_status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder in the way of the file makes the write fail.
  ::unlink(folder.File("device_status").c_str());
  ASSERT_EQ(::mkdir(folder.File("device_status").c_str(), 0700), 0);
  EXPECT_TRUE(SetDeviceStatus("staged").failed());
  EXPECT_EQ(GetDeviceStatus(), "approved");
}

}  // namespace
}  // namespace orra::core
