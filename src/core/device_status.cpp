#include "core/device_status.h"

#include "core/core_log.h"
#include "core/files.h"
#include "log/journal.h"

namespace orra::core {

namespace {

constexpr std::string_view kDeviceStatusFile = "device_status";

}  // namespace

base::Error DeviceStatusStore::Reload() {
  base::MutexLock lock(mu_);
  ORRA_INFO(UtilsLog(), "ReloadDeviceStatus");
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  auto value = ReadFileToBytes(*path);
  if (!value) return value.error();
  value_ = *value;
  ORRA_INFO(UtilsLog(), "ReloadDeviceStatus success, deviceStatus = {}", value_);
  return {};
}

std::string DeviceStatusStore::Get() const {
  base::MutexLock lock(mu_);
  return value_;
}

base::Error DeviceStatusStore::Set(std::string_view value) {
  base::MutexLock lock(mu_);
  // A change is a milestone for the journal too; the same status again is not.
  ORRA_JOURNAL(UtilsLog(), log::Level::kInfo,
               (value == value_ ? log::JournalFields{}
                                : log::JournalFields{{"ORRA_DEVICE_STATUS", std::string(value)}}),
               "SetDeviceStatus {}", value);
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  // Replaced whole and owner-only from the start: a crash mid-write must not lose "removed",
  // and the file is never readable by others, not even for a moment.
  ORRA_RETURN_IF_ERROR(ReplaceFile(*path, value, 0600));
  value_ = std::string(value);
  return {};
}

}  // namespace orra::core
