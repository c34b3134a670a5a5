#pragma once

// The Linux system disk, from sysfs: /sys/dev/block/MAJ:MIN of the root file system's device
// (or of the device mountinfo names as its source, for btrfs), down through "slaves"
// (device-mapper, md) and from a partition to its whole disk. Its name, in order: "serial",
// "device/serial", udev's ID_SERIAL_SHORT, "wwid", "device/wwid", udev's ID_WWN and ID_SERIAL;
// then udev's ID_FS_UUID of the layer that holds "/"; for a ZFS root, the pool's GUID from
// udev's record of a member device.

#include <string>

#include "platform/block_device.h"

namespace orra::platform {

// Where each source is looked up; the defaults are the live system's.
struct BlockDevicePaths {
  std::string root = "/";  // the file system whose disk is wanted
  std::string sysfs = "/sys";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string udev_data;  // empty: udev itself (sd-device)
};

class LinuxSystemDisk : public SystemDisk {
 public:
  explicit LinuxSystemDisk(BlockDevicePaths paths) : paths_(std::move(paths)) {}
  base::Result<DiskIdentity> SystemDiskIdentity() override;
  base::Result<bool> IsRootEncrypted() override;

 private:
  BlockDevicePaths paths_;
};

}  // namespace orra::platform
