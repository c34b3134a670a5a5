#pragma once

// The identity of the volume that holds the system: on Linux, the UUID of the file system
// mounted at "/".

#include <string>

#include "base/error.h"

namespace orra::device {

class ISystemVolumeUuid {
 public:
  virtual ~ISystemVolumeUuid() = default;
  // The 36-character GUID text of the system volume.
  virtual base::Result<std::string> GetSystemVolumeUuid() = 0;
};

// Where the root file system is looked up; the defaults are the live system's.
struct SystemVolumePaths {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string by_uuid = "/dev/disk/by-uuid";
  std::string udev_data = "/run/udev/data";
};

// Finds the file system mounted at "/" in mountinfo and names it by the /dev/disk/by-uuid
// link that points at its device, else by the udev database's ID_FS_UUID.
// Errors: "enumVolume '%v'", "cannot find system volume '%v'".
class SystemVolume : public ISystemVolumeUuid {
 public:
  SystemVolume() = default;
  explicit SystemVolume(SystemVolumePaths paths) : paths_(std::move(paths)) {}
  base::Result<std::string> GetSystemVolumeUuid() override;

 private:
  SystemVolumePaths paths_;
};

// The process-wide instance bound to the live system.
ISystemVolumeUuid& DefaultSystemVolume();

}  // namespace orra::device
