#pragma once

// The firmware, system disk and network interfaces of a made-up machine, in place of this
// machine's for the object's life: what a device signature is taken from.

#include "platform/testing/fake_block_device.h"
#include "platform/testing/fake_firmware.h"
#include "platform/testing/fake_network_interfaces.h"

namespace orra::platform::fake {

struct FakeDeviceHardware {
  FakeFirmware firmware;
  FakeSystemDisk disk{"S3EVNX0M123456"};
  FakeNetworkInterfaces net;
  ScopedFirmwareForTesting firmware_scope{firmware};
  ScopedSystemDiskForTesting disk_scope{disk};
  ScopedNetworkInterfacesForTesting net_scope{net};
};

}  // namespace orra::platform::fake
