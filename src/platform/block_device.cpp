/*
 * Builds each system-disk error once on first use, and answers the disk facility a test put in
 * place, else the live one.
 */
#include "platform/block_device.h"

namespace orra::platform {

const base::Error& ErrNoBlockDevice() {
  static const base::Error err = base::Error::New("no block device holds the root file system");
  return err;
}

const base::Error& ErrNoDiskIdentity() {
  static const base::Error err = base::Error::New("nothing names the system disk");
  return err;
}

SystemDisk& GetSystemDisk() { return ScopedSystemDiskForTesting::Current(LiveSystemDisk()); }

}  // namespace orra::platform
