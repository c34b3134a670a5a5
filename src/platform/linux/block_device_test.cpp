/*
 * Tests LinuxSystemDisk against a made-up sysfs, mountinfo and udev record folder built in a
 * temporary folder. The fixture reads the real device number of its own root folder, and each test
 * links sys/dev/block/<that number> to a device folder it builds, or writes a mountinfo whose "/"
 * line the code must use instead. Cases check which source names the disk, that dm-crypt is seen
 * through stacked layers, what the errors say, and that a loop of slaves ends.
 */
#include "platform/linux/block_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

using ::orra::base::testing::HasErrorText;
using ::orra::base::testing::IsError;

// The value, or T{} with a test failure saying why there is none.
template <typename T>
T Ok(base::Result<T> result) {
  // The streamed text is built only when the expectation fails, so error() is read only when there
  // is no value.
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  // T{} lets the test go on and report its other expectations instead of stopping.
  return result.has_value() ? *result : T{};
}

// A made-up sysfs in which the device of `root_` (a folder of the test's own file system) is
// whatever each test links it to.
class LinuxSystemDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "root";
    sys_ = base_ / "sys";
    fs::create_directories(root_);
    fs::create_directories(sys_ / "dev/block");
    fs::create_directories(base_ / "udev");
    // The root folder's st_dev is the number LinuxSystemDisk looks up under sys/dev/block, written
    // as "MAJ:MIN", so a folder on device 259,2 gives "259:2".
    struct stat st {};
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    number_ = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  }
  // Empties the folder, so that SetUp starts the next case afresh.
  void TearDown() override { fs::remove_all(base_); }

  // A device folder under sys/devices with its "dev" number.
  fs::path Device(const std::string& rel, const std::string& number) {
    const fs::path dir = sys_ / "devices" / rel;
    fs::create_directories(dir);
    // The number is written with a trailing newline, like the other values the tests write.
    Put(dir / "dev", number + "\n");
    return dir;
  }
  static void Put(const fs::path& file, const std::string& content) {
    // Parents are made first, so Put can write nested files such as dm/uuid or udev records.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }
  // Makes `dir` the device of the root file system.
  void RootOn(const fs::path& dir) {
    // A folder link named after the root's own number is what makes `dir` count as the root's
    // device.
    fs::create_directory_symlink(dir, sys_ / "dev/block" / number_);
  }
  // sda with partition sda2 on it.
  fs::path Partition() {
    // sda2 is nested inside sda, so the partition's parent folder is its whole disk; the
    // "partition" file marks it as a partition.
    const fs::path disk = Device("pci0/block/sda", "8:0");
    const fs::path part = Device("pci0/block/sda/sda2", "8:2");
    Put(part / "partition", "2\n");
    return part;
  }
  // Every source points into the temporary folder; udev records are read from files under
  // base_/udev named like "b8:0".
  LinuxSystemDisk Disk() {
    return LinuxSystemDisk(BlockDevicePaths{
        root_.string(), sys_.string(), (base_ / "mountinfo").string(), (base_ / "udev").string()});
  }
  // mountinfo with "/" mounted from `source`, on top of an earlier root.
  void MountRoot(const std::string& number, const std::string& fstype, const std::string& source) {
    // The first "/" line differs in device, type and source, so a test passes only when the later
    // "/" line, stacked over it, is the one read.
    Put(base_ / "mountinfo",
        "1 0 254:9 / / rw - ext4 /dev/old rw\n"
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 " +
            number + " / / rw,relatime shared:1 - " + fstype + " " + source + " rw\n");
  }

  // temp_ comes before base_ because members are initialized in declaration order and base_ is
  // taken from temp_.path().
  base::testing::TempFolder temp_{"orra-disk"};
  const fs::path base_ = temp_.path();
  fs::path root_, sys_;
  std::string number_;
};

TEST_F(LinuxSystemDiskTest, PartitionLeadsToItsWholeDisk) {
  RootOn(Partition());
  // The spaces and newline around the disk's serial must be trimmed, and the partition's own
  // serial must be ignored.
  Put(sys_ / "devices/pci0/block/sda/serial", "  WD-123  \n");
  Put(sys_ / "devices/pci0/block/sda/sda2/serial", "not the disk");
  EXPECT_EQ(Ok(Disk().SystemDiskIdentity()).name, "WD-123");
  EXPECT_EQ(Ok(Disk().IsRootEncrypted()), false);
}

TEST_F(LinuxSystemDiskTest, DmCryptOverAPartitionIsFollowedAndCountsAsEncrypted) {
  const fs::path part = Partition();
  const fs::path crypt = Device("virtual/block/dm-0", "254:0");
  // This dm uuid marks dm-0 as a dm-crypt layer, which is what makes IsRootEncrypted answer true
  // below the LVM layer.
  Put(crypt / "dm/uuid", "CRYPT-LUKS2-0123abcd-root\n");
  fs::create_directories(crypt / "slaves");
  fs::create_directory_symlink(part, crypt / "slaves/sda2");
  const fs::path lvm = Device("virtual/block/dm-1", "254:1");
  Put(lvm / "dm/uuid", "LVM-abcdef\n");
  fs::create_directories(lvm / "slaves");
  fs::create_directory_symlink(crypt, lvm / "slaves/dm-0");
  // The chain is dm-1 (LVM) to dm-0 (crypt) to sda2 to sda, followed through each "slaves" folder.
  RootOn(lvm);
  // No serial in sysfs: udev's record of the disk has it.
  Put(base_ / "udev/b8:0",
      "S:disk/by-id/ata-X\nE:ID_SERIAL=Samsung_SSD_S3EV\nE:ID_SERIAL_SHORT=S3EV\n");
  // ID_SERIAL_SHORT is taken before ID_SERIAL, so the answer is "S3EV", not the longer name.
  EXPECT_EQ(Ok(Disk().SystemDiskIdentity()).name, "S3EV");
  EXPECT_EQ(Ok(Disk().IsRootEncrypted()), true);
}

TEST_F(LinuxSystemDiskTest, NvmeSerialSitsOnTheController) {
  const fs::path disk = Device("pci0/nvme/nvme0/nvme0n1", "259:0");
  // An NVMe namespace has no "serial" of its own; "device/serial" is the next source tried.
  Put(disk / "device/serial", "S4EWNX0R\n");
  RootOn(disk);
  EXPECT_EQ(Ok(Disk().SystemDiskIdentity()).name, "S4EWNX0R");
}

TEST_F(LinuxSystemDiskTest, NoNameAndNoDiskAreErrorsThatSaySo) {
  RootOn(Device("virtual/block/loop0", "7:0"));
  // loop0 has no source at all, and the error names it by its folder name.
  EXPECT_THAT(Disk().SystemDiskIdentity(),
              HasErrorText("the system disk loop0 has no serial number, world-wide name or file "
                           "system UUID"));
  EXPECT_THAT(Disk().SystemDiskIdentity(), IsError(ErrNoDiskIdentity()));

  // With the link gone the root has no sysfs device, so the answer comes from the mountinfo line,
  // whose type and source appear in the error.
  fs::remove(sys_ / "dev/block" / number_);
  MountRoot("0:31", "overlay", "overlay");
  auto overlay = Disk().SystemDiskIdentity();
  EXPECT_THAT(overlay, IsError(ErrNoDiskIdentity()));
  EXPECT_THAT(overlay.error().Text(), ::testing::HasSubstr("(overlay overlay)"));
  // IsRootEncrypted reports a different error: there is no block device to inspect.
  EXPECT_THAT(Disk().IsRootEncrypted(), IsError(ErrNoBlockDevice()));
}

// Machines whose disk has no serial number still have something that names it; the table is
// one made-up machine a row, each leaving the sources before its answer empty.
TEST_F(LinuxSystemDiskTest, EveryCommonMachineNamesItsDisk) {
  const struct {
    const char* machine;
    std::function<void()> build;
    // An empty `want` expects ErrNoDiskIdentity instead of a value.
    const char* want;  // empty: nothing names it
    const char* source;
  } cases[] = {
      {"virtio without a serial: the root file system's UUID",
       [this] {
         Device("virtio2/block/vda", "254:0");
         const fs::path part = Device("virtio2/block/vda/vda1", "254:1");
         Put(part / "partition", "1\n");
         // A serial that is only a newline counts as none, so the search goes on to udev.
         Put(sys_ / "devices/virtio2/block/vda/serial", "\n");
         // The partition's record supplies the UUID, since it is the layer that holds "/".
         Put(base_ / "udev/b254:1", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=6f1c5a2e-aaaa-bbbb\n");
         RootOn(part);
       },
       "6f1c5a2e-aaaa-bbbb", "file system UUID (udev ID_FS_UUID)"},
      {"Xen xvda: the root file system's UUID",
       [this] {
         Device("vbd-51712/block/xvda", "202:0");
         const fs::path part = Device("vbd-51712/block/xvda/xvda2", "202:2");
         Put(part / "partition", "2\n");
         // The whole disk's record has only ID_PATH, which is not a source; the UUID comes from
         // the partition's record.
         Put(base_ / "udev/b202:0", "E:ID_PATH=xen-vbd-51712\n");
         Put(base_ / "udev/b202:2", "E:ID_FS_UUID=a3c9e2b0-1111-2222\n");
         RootOn(part);
       },
       "a3c9e2b0-1111-2222", "file system UUID (udev ID_FS_UUID)"},
      {"NVMe namespace without a controller serial: its wwid",
       [this] {
         const fs::path disk = Device("pci0/nvme/nvme0/nvme0n1", "259:0");
         Put(disk / "wwid", "eui.0025388b71b2f5c4\n");
         // wwid comes before the file system UUID, so this value must lose.
         Put(base_ / "udev/b259:0", "E:ID_FS_UUID=not-this\n");
         RootOn(disk);
       },
       "eui.0025388b71b2f5c4", "wwid"},
      {"VMware disk with disk.EnableUUID: the SCSI wwid",
       [this] {
         const fs::path disk = Device("host0/target0:0:0/0:0:0:0/block/sda", "8:0");
         Put(disk / "device/wwid", "naa.6000c29d4c7b2a8e\n");
         RootOn(disk);
       },
       "naa.6000c29d4c7b2a8e", "device/wwid"},
      {"SATA disk udev knows only by its world-wide name",
       [this] {
         RootOn(Device("ata1/block/sda", "8:0"));
         // ID_WWN comes before ID_SERIAL, so "Disk_X" must lose.
         Put(base_ / "udev/b8:0", "E:ID_WWN=0x5002538e40a1b2c3\nE:ID_SERIAL=Disk_X\n");
       },
       "0x5002538e40a1b2c3", "udev ID_WWN"},
      {"USB stick udev knows only by its whole serial",
       [this] {
         RootOn(Device("usb1/block/sdb", "8:16"));
         Put(base_ / "udev/b8:16", "E:ID_SERIAL=Generic_Flash_Disk\n");
       },
       "Generic_Flash_Disk", "udev ID_SERIAL"},
      {"btrfs (anonymous device) whose /dev node this process cannot see",
       [this] {
         // The mountinfo device 0:34 is anonymous and its source names no existing node, so the
         // disk is found through sys/class/block by the source's last name, vdb2, then its parent
         // vdb.
         const fs::path disk = Device("virtio3/block/vdb", "254:16");
         const fs::path part = Device("virtio3/block/vdb/vdb2", "254:18");
         Put(part / "partition", "2\n");
         Put(disk / "serial", "BTRFS-DISK-7\n");
         fs::create_directories(sys_ / "class/block");
         fs::create_directory_symlink(part, sys_ / "class/block/vdb2");
         MountRoot("0:34", "btrfs", "/dev/no-such-node/vdb2");
       },
       "BTRFS-DISK-7", "serial"},
      {"ZFS on root: the pool's GUID",
       [this] {
         // The pool name is the source before its first slash, "rpool"; only the record that is a
         // zfs_member labelled rpool may answer, not bpool's member or the c10:1 record that lacks
         // the type.
         MountRoot("0:26", "zfs", "rpool/ROOT/ubuntu_x1");
         Put(base_ / "udev/b259:2",
             "E:ID_FS_TYPE=zfs_member\nE:ID_FS_LABEL=bpool\nE:ID_FS_UUID=111\n");
         Put(base_ / "udev/b259:3",
             "E:ID_FS_TYPE=zfs_member\nE:ID_FS_LABEL=rpool\nE:ID_FS_UUID=5927846152784639\n");
         Put(base_ / "udev/c10:1", "E:ID_FS_LABEL=rpool\n");
       },
       "5927846152784639", "ZFS pool GUID (udev ID_FS_UUID)"},
      {"ZFS pool udev never saw", [this] { MountRoot("0:26", "zfs", "tank"); }, "", ""},
      {"live system on a RAM disk", [this] { MountRoot("0:2", "tmpfs", "tmpfs"); }, "", ""},
  };
  for (const auto& c : cases) {
    // One fixture serves every row, so the folder is emptied and rebuilt before each; the first
    // round just rebuilds what the fixture's own SetUp made.
    TearDown();
    SetUp();
    c.build();
    auto name = Disk().SystemDiskIdentity();
    // An empty `want` means no source names this machine's disk.
    if (*c.want == '\0') {
      EXPECT_THAT(name, IsError(ErrNoDiskIdentity())) << c.machine;
    } else {
      const DiskIdentity disk = Ok(std::move(name));
      EXPECT_EQ(disk.name, c.want) << c.machine;
      EXPECT_EQ(disk.source, c.source) << c.machine;
    }
  }
}

TEST_F(LinuxSystemDiskTest, ALoopOfSlavesEnds) {
  const fs::path a = Device("virtual/block/dm-0", "254:0");
  const fs::path b = Device("virtual/block/dm-1", "254:1");
  fs::create_directories(a / "slaves");
  fs::create_directories(b / "slaves");
  // dm-0 and dm-1 are each other's slave, so the walk down the layers must give up with an error
  // rather than loop forever.
  fs::create_directory_symlink(b, a / "slaves/dm-1");
  fs::create_directory_symlink(a, b / "slaves/dm-0");
  RootOn(a);
  auto serial = Disk().SystemDiskIdentity();
  ASSERT_FALSE(serial.has_value());
  EXPECT_THAT(serial.error().Text(), ::testing::HasSubstr("too many block device layers"));
}

}  // namespace
}  // namespace orra::platform
