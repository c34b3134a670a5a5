#include "platform/linux/udev_data.h"

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "platform/linux/sysfs.h"

namespace orra::platform {
namespace {

std::string propertyOf(std::string_view record, std::string_view key) {
  const std::string prefix = "E:" + std::string(key) + "=";
  for (const std::string& line : base::Split(record, "\n")) {
    if (line.rfind(prefix, 0) == 0) return std::string(base::TrimSpace(line.substr(prefix.size())));
  }
  return {};
}

}  // namespace

std::string UdevDataFolder() {
  const char* folder = std::getenv("ORRA_UDEV_DATA");
  return folder != nullptr && *folder != '\0' ? folder : "/run/udev/data";
}

std::string UdevBlockProperty(const std::string& folder, std::string_view number,
                              std::string_view key) {
  auto record = ReadSysFile(folder + "/b" + std::string(number));
  return record ? propertyOf(*record, key) : std::string();
}

void ForEachUdevBlockRecord(
    const std::string& folder,
    const std::function<bool(const std::function<std::string(std::string_view key)>&)>& visit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind('b', 0) != 0) continue;
    auto record = ReadSysFile(entry.path().string());
    if (!record) continue;
    if (!visit([&](std::string_view key) { return propertyOf(*record, key); })) return;
  }
}

}  // namespace orra::platform
