#include "platform/process_launcher.h"

namespace orra::platform {

// Hands out the innermost test override when one is in force, else the live launcher.
ProcessLauncher& GetProcessLauncher() {
  return ScopedProcessLauncherForTesting::Current(LiveProcessLauncher());
}

}  // namespace orra::platform
