/*
 * Reads udev properties of block devices, either from libsystemd's sd-device or, when a folder is
 * given, from record files named b<major>:<minor> holding "E:KEY=value" lines. Both sources give
 * callers the same shape: a value for one key, or a per-device key lookup passed to a visitor that
 * stops the walk by returning false. For a single lookup, an unknown device, a missing key or an
 * unreadable record gives an empty string. During a walk, unreadable records are skipped.
 */
#include "platform/linux/udev_data.h"

#include <sys/sysmacros.h>
#include <systemd/sd-device.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/text.h"
#include "platform/linux/sysfs.h"

namespace orra::platform {
namespace {

// These deleters unreference the sd-device handles on every return path.
struct DeviceUnref {
  void operator()(sd_device* device) const { sd_device_unref(device); }
};
struct EnumeratorUnref {
  void operator()(sd_device_enumerator* e) const { sd_device_enumerator_unref(e); }
};

std::string propertyOf(std::string_view record, std::string_view key) {
  const std::string prefix = "E:" + std::string(key) + "=";
  for (const std::string& line : base::Split(record, "\n")) {
    // The first line with the prefix wins and its value is trimmed. Because the = is part of the
    // prefix, "E:ID_FS_UUID_ENC=" never matches a lookup of ID_FS_UUID.
    if (line.rfind(prefix, 0) == 0) return std::string(base::TrimSpace(line.substr(prefix.size())));
  }
  return {};
}

std::string deviceProperty(sd_device* device, std::string_view key) {
  const char* value = nullptr;
  if (sd_device_get_property_value(device, std::string(key).c_str(), &value) < 0 ||
      value == nullptr) {
    return {};
  }
  return value;
}

// "8:0" as a device number.
std::optional<dev_t> deviceNumber(std::string_view number) {
  const size_t colon = number.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned int major_number = 0;
  unsigned int minor_number = 0;
  const std::string_view major_text = number.substr(0, colon);
  const std::string_view minor_text = number.substr(colon + 1);
  const auto [major_end, major_err] =
      std::from_chars(major_text.data(), major_text.data() + major_text.size(), major_number);
  const auto [minor_end, minor_err] =
      std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor_number);
  // Both halves must parse completely as unsigned numbers: "8:0" gives makedev(8, 0), while "8",
  // "8:", "x:0" and "8:0a" give nothing.
  if (major_err != std::errc() || minor_err != std::errc() ||
      major_end != major_text.data() + major_text.size() ||
      minor_end != minor_text.data() + minor_text.size()) {
    return std::nullopt;
  }
  return makedev(major_number, minor_number);
}

std::string udevProperty(std::string_view number, std::string_view key) {
  const std::optional<dev_t> devnum = deviceNumber(number);
  if (!devnum) return {};
  sd_device* raw = nullptr;
  // 'b' asks for a block device with this number, not a character device.
  if (sd_device_new_from_devnum(&raw, 'b', *devnum) < 0) return {};
  const std::unique_ptr<sd_device, DeviceUnref> device(raw);
  return deviceProperty(device.get(), key);
}

void forEachUdevDevice(
    const std::function<bool(const std::function<std::string(std::string_view key)>&)>& visit) {
  sd_device_enumerator* raw = nullptr;
  if (sd_device_enumerator_new(&raw) < 0) return;
  const std::unique_ptr<sd_device_enumerator, EnumeratorUnref> devices(raw);
  // Only the block subsystem is enumerated; the 1 makes it a match rather than an exclusion.
  if (sd_device_enumerator_add_match_subsystem(devices.get(), "block", 1) < 0) return;
  for (sd_device* device = sd_device_enumerator_get_device_first(devices.get()); device != nullptr;
       device = sd_device_enumerator_get_device_next(devices.get())) {
    if (!visit([device](std::string_view key) { return deviceProperty(device, key); })) return;
  }
}

}  // namespace

std::string UdevDataFolder() {
  const char* folder = std::getenv("ORRA_UDEV_DATA");
  return folder != nullptr ? folder : "";
}

std::string UdevBlockProperty(const std::string& folder, std::string_view number,
                              std::string_view key) {
  if (folder.empty()) return udevProperty(number, key);
  auto record = ReadSysFile(folder + "/b" + std::string(number));
  return record ? propertyOf(*record, key) : std::string();
}

void ForEachUdevBlockRecord(
    const std::string& folder,
    const std::function<bool(const std::function<std::string(std::string_view key)>&)>& visit) {
  if (folder.empty()) {
    forEachUdevDevice(visit);
    return;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    // Only files whose names start with 'b' count as records. A folder that cannot be opened sets
    // ec and yields an empty iteration, so visit is never called.
    if (entry.path().filename().string().rfind('b', 0) != 0) continue;
    auto record = ReadSysFile(entry.path().string());
    if (!record) continue;
    if (!visit([&](std::string_view key) { return propertyOf(*record, key); })) return;
  }
}

}  // namespace orra::platform
