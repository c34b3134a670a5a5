#pragma once

// The Linux system volume: the file system mounted at "/", named by its UUID.

#include <string>

#include "platform/system_volume.h"

namespace orra::platform {

// Where the root file system is looked up; the defaults are the live system's.
struct SystemVolumePaths {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string by_uuid = "/dev/disk/by-uuid";
  std::string udev_data;  // empty: udev itself (sd-device)
};

// Finds the top mount at "/" in mountinfo and names it by the /dev/disk/by-uuid link that
// points at its device, else by udev's ID_FS_UUID for it. Entries passed over on the
// way (links that cannot be looked at, names that are not UUIDs) are not logged: the platform
// sits below the logger, and a lookup that finds nothing ends in its own error.
class LinuxSystemVolume : public SystemVolume {
 public:
  LinuxSystemVolume() = default;
  explicit LinuxSystemVolume(SystemVolumePaths paths) : paths_(std::move(paths)) {}
  base::Result<std::string> GetSystemVolumeUuid() override;

 private:
  SystemVolumePaths paths_;
};

}  // namespace orra::platform
