#include "core/device_status.h"

#include <sys/stat.h>

#include <mutex>

#include "core/core_log.h"
#include "core/files.h"

namespace orra::core {

namespace {

constexpr std::string_view kDeviceStatusFile = "device_status";

struct DeviceStatusState {
  std::mutex mu;
  std::string value{status::kInit};
};

DeviceStatusState& State() {
  static DeviceStatusState state;
  return state;
}

}  // namespace

base::Error ReloadDeviceStatus() {
  DeviceStatusState& s = State();
  std::lock_guard lock(s.mu);
  ORRA_INFO(UtilsLog(), "ReloadDeviceStatus");
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  auto value = ReadFileToBytes(*path);
  if (!value) return value.error();
  s.value = *value;
  ORRA_INFO(UtilsLog(), "ReloadDeviceStatus success, deviceStatus = {}", s.value);
  return {};
}

std::string GetDeviceStatus() {
  DeviceStatusState& s = State();
  std::lock_guard lock(s.mu);
  return s.value;
}

base::Error SetDeviceStatus(std::string_view value) {
  DeviceStatusState& s = State();
  std::lock_guard lock(s.mu);
  ORRA_INFO(UtilsLog(), "SetDeviceStatus {}", value);
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  if (base::Error err = WriteFile(*path, value, O_WRONLY | O_CREAT | O_TRUNC, 0644); err.failed())
    return err;
  s.value = std::string(value);
  if (::chmod(path->c_str(), 0600) != 0) {
    ORRA_ERROR(UtilsLog(), "Failed to change device_status to proper permission");
  }
  return {};
}

void ResetDeviceStatusForTest() {
  DeviceStatusState& s = State();
  std::lock_guard lock(s.mu);
  s.value = std::string(status::kInit);
}

}  // namespace orra::core
