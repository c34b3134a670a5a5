/*
 * GetFirmware returns ScopedFirmwareForTesting::Current, with the live firmware passed as its
 * fallback.
 */
#include "platform/firmware.h"

namespace orra::platform {

Firmware& GetFirmware() { return ScopedFirmwareForTesting::Current(LiveFirmware()); }

}  // namespace orra::platform
