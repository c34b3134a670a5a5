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
#include "platform/block_device.h"
#include "platform/testing/fake_device_hardware.h"

namespace orra::agent {
namespace {

using ::orra::base::testing::IsOk;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kThisMachine[] =
    R"({"bios_uuid":"9a8b7c6d-0000-1111-2222-333344445555","disk_uuids":["S3EVNX0M123456"],)"
    R"("mac_addrs":["02:fc:00:00:00:01"]})";

// A machine of fakes whose signature is kThisMachine, and a throw-away data folder.
class PrepareDataFolderTest : public ::testing::Test {
 protected:
  PrepareDataFolderTest() {
    hw_.firmware.SetProductUuid("9A8B7C6D-0000-1111-2222-333344445555");
    hw_.net.SetInterfaces({{platform::NetworkInterface{2, "eth0", true, false,
                                                       std::string("\x02\xFC\x00\x00\x00\x01", 6)},
                            {}}});
  }

  bool Exists(const std::string& name) { return std::filesystem::exists(folder_.File(name)); }

  core::testing::TempDataFolder folder_;
  platform::fake::FakeDeviceHardware hw_;
};

TEST_F(PrepareDataFolderTest, WritesWhatTheFirstStartNeedsOwnerOnly) {
  std::vector<std::string> written;
  ASSERT_THAT(PrepareDataFolder(written), IsOk());
  EXPECT_THAT(written, ElementsAreArray({"config_version", "device_status", "device_signature"}));
  EXPECT_EQ(folder_.Read("config_version"), "4");
  EXPECT_EQ(folder_.Read("device_status"), "newly_installed");
  EXPECT_EQ(folder_.Read("device_signature"), kThisMachine);
  for (const std::string& name : written) {
    struct stat st {};
    ASSERT_EQ(::stat(folder_.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

// A reinstall or an upgrade finds some files already there: they are the device's, kept as
// they are (a signature from another machine must still be seen as changed at the next start).
TEST_F(PrepareDataFolderTest, NeverReplacesAFileThatExists) {
  const std::vector<std::string> all = {"config_version", "device_status", "device_signature"};
  const std::vector<std::set<std::string>> cases = {
      {"device_signature"},
      {"device_status"},
      {"config_version", "device_status", "device_signature"},
  };
  for (const auto& present : cases) {
    core::testing::TempDataFolder folder;
    std::vector<std::string> want;
    for (const std::string& name : all) {
      if (present.contains(name)) {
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

TEST_F(PrepareDataFolderTest, AnUnreadableSignatureSourceLeavesNoSignatureFile) {
  hw_.disk.failures().Fail(platform::fake::FakeSystemDisk::Op::kSystemDiskIdentity,
                           base::Errorf("no disk"));
  std::vector<std::string> written;
  const base::Error err = PrepareDataFolder(written);
  ASSERT_TRUE(err.failed());
  EXPECT_THAT(err.Text(), HasSubstr("device signature"));
  EXPECT_THAT(written, ElementsAreArray({"config_version", "device_status"}));
  EXPECT_FALSE(Exists("device_signature")) << "a partial signature would read as another device";
}

// Installation goes on where nothing names the disk (a container's overlay root).
TEST_F(PrepareDataFolderTest, AMachineWithoutADiskNameStillGetsItsSignature) {
  hw_.disk.failures().Fail(
      platform::fake::FakeSystemDisk::Op::kSystemDiskIdentity,
      base::Wrapf(platform::ErrNoDiskIdentity(), "'/' (overlay overlay) has no serial number"));
  std::vector<std::string> written;
  ASSERT_THAT(PrepareDataFolder(written), IsOk());
  EXPECT_THAT(written, ::testing::Contains("device_signature"));
  EXPECT_THAT(folder_.Read("device_signature"), HasSubstr(R"("disk_uuids":[])"));
}

TEST_F(PrepareDataFolderTest, MakesNoDataFolder) {
  std::filesystem::remove_all(folder_.path());
  std::vector<std::string> written;
  const base::Error err = PrepareDataFolder(written);
  ASSERT_TRUE(err.failed());
  EXPECT_THAT(err.Text(), HasSubstr("does not exist"));
  EXPECT_THAT(written, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(folder_.path()));
}

}  // namespace
}  // namespace orra::agent
