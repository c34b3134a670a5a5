/*
 * Tests LinuxSystemVolume over a temporary tree that mimics /dev, /dev/disk/by-uuid, mountinfo and
 * a udev record folder, and tests the override scopes of GetSystemVolume. SetUp links a
 * UUID-length name and a short name to regular files, so a link can match only by its resolved
 * path, never by device number. Each test writes its own mountinfo.
 */
#include "platform/linux/system_volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "platform/testing/fake_system_volume.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

using ::orra::base::testing::HasErrorText;
using ::orra::base::testing::IsError;
using ::testing::StartsWith;

constexpr char kUuid[] = "0b5e7c3a-91d2-4f6e-8a1b-2c3d4e5f6a7b";

class LinuxSystemVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "by-uuid");
    fs::create_directories(root_ / "udev");
    fs::create_directories(root_ / "dev");
    Touch(root_ / "dev" / "sda1");
    // mountinfo writes a space as \040, so the escaped source in the first test matches this file
    // only once the mount source is unescaped.
    Touch(root_ / "dev" / "sda 2");
    fs::create_symlink("../dev/sda1", root_ / "by-uuid" / "1111aaaa-2222-3333-4444-555566667777");
    fs::create_symlink("../dev/sda 2", root_ / "by-uuid" / "ABCD-1234");
  }

  static void Touch(const fs::path& p) { std::ofstream(p) << ""; }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name) << content;
  }
  // One mountinfo line of a file system mounted at `point` from `source`.
  static std::string Mount(const std::string& point, const std::string& device,
                           const std::string& source) {
    // Fields follow mountinfo's layout: mount id, parent id, major:minor, root, mount point,
    // options, one optional field, the "-" separator, type, source and super options.
    return "28 1 " + device + " / " + point + " rw,relatime shared:1 - ext4 " + source + " rw\n";
  }
  base::Result<std::string> Lookup() {
    LinuxSystemVolume volume(SystemVolumePaths{
        (root_ / "mountinfo").string(), (root_ / "by-uuid").string(), (root_ / "udev").string()});
    return volume.GetSystemVolumeUuid();
  }

  base::testing::TempFolder temp_{"orra-volume"};
  const fs::path root_ = temp_.path();
};

TEST_F(LinuxSystemVolumeTest, NamesTheRootFileSystemByItsUuidLink) {
  fs::create_symlink("../dev/sda 2", root_ / "by-uuid" / kUuid);
  const std::string escaped = (root_ / "dev").string() + "/sda\\0402";
  // There are two mounts at "/", and the test expects the later one (8:2 on "sda 2"). Its device
  // is reached both by ABCD-1234, which is too short and skipped, and by kUuid.
  Write("mountinfo", Mount("/proc", "0:21", "proc") +
                         Mount("/", "8:1", (root_ / "dev" / "sda1").string()) +
                         Mount("/home", "8:3", "/dev/sdb1") + Mount("/", "8:2", escaped));
  auto uuid = Lookup();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, kUuid) << "the last mount at / is the one on top, and short names are skipped";
}

TEST_F(LinuxSystemVolumeTest, FallsBackToTheUdevRecord) {
  Write("mountinfo", Mount("/", "259:3", "/dev/nvme0n1p3"));
  // The record is named b259:3 after the mount's device number. No by-uuid link resolves to
  // /dev/nvme0n1p3, so only the udev step can answer.
  Write("udev/b259:3",
        std::string("S:disk/by-uuid/x\nE:ID_FS_TYPE=ext4\nE:ID_FS_UUID=") + kUuid + "\n");
  auto uuid = Lookup();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, kUuid);
}

TEST_F(LinuxSystemVolumeTest, FailureTexts) {
  // SetUp writes no mountinfo, so reading it fails and gives the enumVolume error rather than the
  // not-found one.
  auto missing = Lookup();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("enumVolume '"));

  for (const std::string& mountinfo :
       {std::string(), Mount("/home", "8:3", "/dev/sdb1"), Mount("/", "0:30", "overlay")}) {
    Write("mountinfo", mountinfo);
    auto none = Lookup();
    ASSERT_FALSE(none) << mountinfo;
    EXPECT_THAT(none.error(), HasErrorText("cannot find system volume '/'"));
  }
}

// The override is what every caller sees, nested overrides unwind in order, and the fake
// fails only the operation it was told to.
TEST(SystemVolumeOverrideTest, ScopesNestAndTheFakeFailsOnDemand) {
  SystemVolume* live = &GetSystemVolume();
  fake::FakeSystemVolume outer(kUuid);
  {
    ScopedSystemVolumeForTesting outer_scope(outer);
    fake::FakeSystemVolume inner("inner-uuid");
    {
      ScopedSystemVolumeForTesting inner_scope(inner);
      EXPECT_EQ(*GetSystemVolume().GetSystemVolumeUuid(), "inner-uuid");
    }
    EXPECT_EQ(&GetSystemVolume(), &outer);

    const base::Error broken = base::Error::New("volume gone");
    outer.failures().Fail(fake::FakeSystemVolume::Op::kGetSystemVolumeUuid, broken);
    auto failed = GetSystemVolume().GetSystemVolumeUuid();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), IsError(broken));
    outer.failures().Clear(fake::FakeSystemVolume::Op::kGetSystemVolumeUuid);
    EXPECT_EQ(*GetSystemVolume().GetSystemVolumeUuid(), kUuid);
    // Two calls are counted on outer: the failed one and the one after Clear. The call made
    // through the inner fake counts on inner, not on outer.
    EXPECT_EQ(outer.failures().Calls(fake::FakeSystemVolume::Op::kGetSystemVolumeUuid), 2);
  }
  EXPECT_EQ(&GetSystemVolume(), live);
}

}  // namespace
}  // namespace orra::platform
