#include "core/device_status.h"

#include "base/mutex.h"
#include "core/core_log.h"
#include "core/files.h"
#include "log/journal.h"

namespace orra::core {

namespace {

constexpr std::string_view kDeviceStatusFile = "device_status";

struct DeviceStatusState {
  base::Mutex mu;
  std::string value GUARDED_BY(mu){status::kInit};
};

DeviceStatusState& State() {
  static DeviceStatusState state;
  return state;
}

}  // namespace

base::Error ReloadDeviceStatus() {
  DeviceStatusState& s = State();
  base::MutexLock lock(s.mu);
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
  base::MutexLock lock(s.mu);
  return s.value;
}

base::Error SetDeviceStatus(std::string_view value) {
  DeviceStatusState& s = State();
  base::MutexLock lock(s.mu);
  // A change is a milestone for the journal too; the same status again is not.
  ORRA_JOURNAL(UtilsLog(), log::Level::kInfo,
               (value == s.value ? log::JournalFields{}
                                 : log::JournalFields{{"ORRA_DEVICE_STATUS", std::string(value)}}),
               "SetDeviceStatus {}", value);
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  // Replaced whole and owner-only from the start: a crash mid-write must not lose "removed",
  // and the file is never readable by others, not even for a moment.
  ORRA_RETURN_IF_ERROR(ReplaceFile(*path, value, 0600));
  s.value = std::string(value);
  return {};
}

void ResetDeviceStatusForTest() {
  DeviceStatusState& s = State();
  base::MutexLock lock(s.mu);
  s.value = std::string(status::kInit);
}

}  // namespace orra::core
