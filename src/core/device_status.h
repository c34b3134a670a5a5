#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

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

// The device status: a value in memory, kept in `device_status` in the data folder. The running
// agent has one (agent/wiring.h); a test builds its own, as a restarted agent would.
class DeviceStatusStore {
 public:
  // Loads the file; on failure the old value stays.
  base::Error Reload();
  // The value in memory ("init" before the first load).
  std::string Get() const;
  // Stores the status (owner-only, replaced whole); on failure the old value stays.
  base::Error Set(std::string_view value);

 private:
  mutable base::Mutex mu_;
  std::string value_ GUARDED_BY(mu_){status::kInit};
};

}  // namespace orra::core
