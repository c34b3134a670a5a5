#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::core {

namespace status {
inline constexpr std::string_view kNewlyInstalled = "newly_installed";
inline constexpr std::string_view kRebootNeeded = "reboot_needed";
inline constexpr std::string_view kInit = "init";
inline constexpr std::string_view kStaged = "staged";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kRestricted = "restricted";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kDeviceUuidDuplicated = "device_uuid_duplicated";
inline constexpr std::string_view kDeviceSignatureChanged = "device_signature_changed";
inline constexpr std::string_view kUninstalling = "uninstalling";
}  // namespace status

// Loads `device_status`; on failure the old value stays.
base::Error ReloadDeviceStatus();
// The in-memory value ("init" before the first load).
std::string GetDeviceStatus();
// Stores the status (written 0644, then made 0600); on failure the old value stays.
base::Error SetDeviceStatus(std::string_view value);

void ResetDeviceStatusForTest();

}  // namespace orra::core
