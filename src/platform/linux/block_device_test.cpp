#include "platform/linux/block_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/error_matchers.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

using ::orra::base::testing::HasErrorText;
using ::orra::base::testing::IsError;

// The value, or T{} with a test failure saying why there is none.
template <typename T>
T Ok(base::Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  return result.has_value() ? *result : T{};
}

// A made-up sysfs in which the device of `root_` (a folder of the test's own file system) is
// whatever each test links it to.
class LinuxSystemDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("orra-disk-" + std::to_string(::getpid()));
    root_ = base_ / "root";
    sys_ = base_ / "sys";
    fs::create_directories(root_);
    fs::create_directories(sys_ / "dev/block");
    fs::create_directories(base_ / "udev");
    struct stat st {};
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    number_ = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  }
  void TearDown() override { fs::remove_all(base_); }

  // A device folder under sys/devices with its "dev" number.
  fs::path Device(const std::string& rel, const std::string& number) {
    const fs::path dir = sys_ / "devices" / rel;
    fs::create_directories(dir);
    Put(dir / "dev", number + "\n");
    return dir;
  }
  static void Put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }
  // Makes `dir` the device of the root file system.
  void RootOn(const fs::path& dir) {
    fs::create_directory_symlink(dir, sys_ / "dev/block" / number_);
  }
  // sda with partition sda2 on it.
  fs::path Partition() {
    const fs::path disk = Device("pci0/block/sda", "8:0");
    const fs::path part = Device("pci0/block/sda/sda2", "8:2");
    Put(part / "partition", "2\n");
    return part;
  }
  LinuxSystemDisk Disk() {
    return LinuxSystemDisk(BlockDevicePaths{root_.string(), sys_.string(),
                                            (base_ / "no-mountinfo").string(),
                                            (base_ / "udev").string()});
  }

  fs::path base_, root_, sys_;
  std::string number_;
};

TEST_F(LinuxSystemDiskTest, PartitionLeadsToItsWholeDisk) {
  RootOn(Partition());
  Put(sys_ / "devices/pci0/block/sda/serial", "  WD-123  \n");
  Put(sys_ / "devices/pci0/block/sda/sda2/serial", "not the disk");
  EXPECT_EQ(Ok(Disk().SystemDiskSerial()), "WD-123");
  EXPECT_EQ(Ok(Disk().IsRootEncrypted()), false);
}

TEST_F(LinuxSystemDiskTest, DmCryptOverAPartitionIsFollowedAndCountsAsEncrypted) {
  const fs::path part = Partition();
  const fs::path crypt = Device("virtual/block/dm-0", "254:0");
  Put(crypt / "dm/uuid", "CRYPT-LUKS2-0123abcd-root\n");
  fs::create_directories(crypt / "slaves");
  fs::create_directory_symlink(part, crypt / "slaves/sda2");
  const fs::path lvm = Device("virtual/block/dm-1", "254:1");
  Put(lvm / "dm/uuid", "LVM-abcdef\n");
  fs::create_directories(lvm / "slaves");
  fs::create_directory_symlink(crypt, lvm / "slaves/dm-0");
  RootOn(lvm);
  // No serial in sysfs: udev's record of the disk has it.
  Put(base_ / "udev/b8:0",
      "S:disk/by-id/ata-X\nE:ID_SERIAL=Samsung_SSD_S3EV\nE:ID_SERIAL_SHORT=S3EV\n");
  EXPECT_EQ(Ok(Disk().SystemDiskSerial()), "S3EV");
  EXPECT_EQ(Ok(Disk().IsRootEncrypted()), true);
}

TEST_F(LinuxSystemDiskTest, NvmeSerialSitsOnTheController) {
  const fs::path disk = Device("pci0/nvme/nvme0/nvme0n1", "259:0");
  Put(disk / "device/serial", "S4EWNX0R\n");
  RootOn(disk);
  EXPECT_EQ(Ok(Disk().SystemDiskSerial()), "S4EWNX0R");
}

TEST_F(LinuxSystemDiskTest, NoSerialAndNoDiskAreErrorsThatSaySo) {
  RootOn(Device("virtual/block/loop0", "7:0"));
  EXPECT_THAT(Disk().SystemDiskSerial(),
              HasErrorText("the system disk loop0 reports no serial number"));

  fs::remove(sys_ / "dev/block" / number_);
  auto serial = Disk().SystemDiskSerial();
  EXPECT_THAT(serial, IsError(ErrNoBlockDevice()));
  EXPECT_THAT(serial.error().Text(),
              ::testing::StartsWith("no block device holds '" + root_.string()));
}

TEST_F(LinuxSystemDiskTest, ALoopOfSlavesEnds) {
  const fs::path a = Device("virtual/block/dm-0", "254:0");
  const fs::path b = Device("virtual/block/dm-1", "254:1");
  fs::create_directories(a / "slaves");
  fs::create_directories(b / "slaves");
  fs::create_directory_symlink(b, a / "slaves/dm-1");
  fs::create_directory_symlink(a, b / "slaves/dm-0");
  RootOn(a);
  auto serial = Disk().SystemDiskSerial();
  ASSERT_FALSE(serial.has_value());
  EXPECT_THAT(serial.error().Text(), ::testing::HasSubstr("too many block device layers"));
}

}  // namespace
}  // namespace orra::platform
