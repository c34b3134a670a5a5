#pragma once

// The system disk: the physical disk under the root file system, found through partitions and
// device-mapper (LVM, dm-crypt) layers. A behavioural facility (see system_volume.h):
// GetSystemDisk(), ScopedSystemDiskForTesting, fake::FakeSystemDisk.

#include <string>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

// What names the system disk, and where that name was found ("serial", "udev ID_WWN", ...).
struct DiskIdentity {
  std::string name;
  std::string source;
};

class SystemDisk {
 public:
  virtual ~SystemDisk() = default;
  // What names the physical disk that holds "/", the first of: its serial number, its
  // world-wide name, udev's whole serial, the UUID of the file system at "/", the GUID of the
  // ZFS pool at "/". Fails with ErrNoDiskIdentity when none is there (an overlay or RAM disk
  // root, a disk without any name).
  virtual base::Result<DiskIdentity> SystemDiskIdentity() = 0;
  // True when a layer between "/" and its disk is a dm-crypt mapping (LUKS or plain).
  virtual base::Result<bool> IsRootEncrypted() = 0;
};

// No block device holds "/" (a container's overlay, a RAM disk): there is no disk to name.
const base::Error& ErrNoBlockDevice();
// Nothing names the disk under "/": a machine may lack one, so callers go on without it.
const base::Error& ErrNoDiskIdentity();

SystemDisk& GetSystemDisk();
SystemDisk& LiveSystemDisk();
using ScopedSystemDiskForTesting = ScopedOverride<SystemDisk>;

}  // namespace orra::platform
