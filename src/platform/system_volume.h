#pragma once

// The system volume: the file system that holds the operating system (on Linux the one
// mounted at "/"). Its UUID is what the device key is derived from.
//
// A behavioural facility, built the way every facility that tests must steer or break is:
//  1. an interface with the operations callers need (SystemVolume below);
//  2. GetSystemVolume(): the process-wide instance, the live system's unless overridden;
//  3. ScopedSystemVolumeForTesting, a ScopedOverride (facility_override.h): puts another
//     instance in its place for one scope;
//  4. a fake in platform/testing/ (the orra_platform_testing library, which only tests link)
//     whose every operation can be made to fail on its own (fake::FakeSystemVolume, with the
//     per-operation switch of operation_failures.h).
// Callers reach the facility through Get...() at the moment they need it and keep no
// reference, so an override is seen everywhere at once.

#include <string>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

class SystemVolume {
 public:
  virtual ~SystemVolume() = default;
  // The 36-character UUID text of the system volume.
  // Errors: "enumVolume '%v'" (the mounts cannot be listed), "cannot find system volume '/'".
  virtual base::Result<std::string> GetSystemVolumeUuid() = 0;
};

// The live system's instance, or the one a ScopedSystemVolumeForTesting put in its place.
SystemVolume& GetSystemVolume();

// The live system's instance; each OS's folder implements it.
SystemVolume& LiveSystemVolume();

// Makes GetSystemVolume() return another instance for one scope.
using ScopedSystemVolumeForTesting = ScopedOverride<SystemVolume>;

}  // namespace orra::platform
