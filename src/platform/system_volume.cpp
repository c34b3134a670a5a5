/*
 * Gives the override of the innermost active scope, else the live instance.
 */
#include "platform/system_volume.h"

namespace orra::platform {

SystemVolume& GetSystemVolume() {
  return ScopedSystemVolumeForTesting::Current(LiveSystemVolume());
}

}  // namespace orra::platform
