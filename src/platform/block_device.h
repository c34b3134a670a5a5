#pragma once

// The system disk: the physical disk under the root file system, found through partitions and
// device-mapper (LVM, dm-crypt) layers. A behavioural facility (see system_volume.h):
// GetSystemDisk(), ScopedSystemDiskForTesting, fake::FakeSystemDisk.

#include <string>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

class SystemDisk {
 public:
  virtual ~SystemDisk() = default;
  // The serial number of the physical disk that holds "/". Fails when no disk is found under
  // "/" (a container's overlay, a RAM disk) or the disk reports no serial number.
  virtual base::Result<std::string> SystemDiskSerial() = 0;
  // True when a layer between "/" and its disk is a dm-crypt mapping (LUKS or plain).
  virtual base::Result<bool> IsRootEncrypted() = 0;
};

// No block device holds "/" (a container's overlay, a RAM disk): there is no disk to name.
const base::Error& ErrNoBlockDevice();

SystemDisk& GetSystemDisk();
SystemDisk& LiveSystemDisk();
using ScopedSystemDiskForTesting = ScopedOverride<SystemDisk>;

}  // namespace orra::platform
