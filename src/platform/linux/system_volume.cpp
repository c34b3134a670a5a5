/*
 * Finds the UUID of the file system mounted at "/". It reads mountinfo and picks the root mount
 * with FindRootMount. It then scans the by-uuid folder for a link to that mount's device and,
 * failing that, asks the udev records for ID_FS_UUID. In both paths a candidate whose name is not
 * 36 characters long is rejected, and any failure ends in the not-found error.
 */
#include "platform/linux/system_volume.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/text.h"
#include "platform/linux/root_mount.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/udev_data.h"

namespace orra::platform {
namespace {

constexpr std::string_view kSystemDrive = "/";
constexpr size_t kUuidLength = 36;

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  // An unresolvable path gives an empty string, which the caller treats as having no path to
  // compare.
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Only the length is checked, so a FAT serial such as ABCD-1234 (9 characters) fails while any
// 36-character name passes.
bool isUuid(std::string_view name) { return name.size() == kUuidLength; }

// The /dev/disk/by-uuid entry that names the root mount's device. Entries that cannot be
// looked at, and names that are not UUIDs (FAT serials), are passed over.
std::optional<std::string> fromByUuid(const std::string& folder, const RootMount& mount) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return std::nullopt;
  const std::string source = realPath(mount.source);
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string link = folder + "/" + name;
    struct stat st {};
    if (stat(link.c_str(), &st) != 0) continue;
    bool same_device =
        S_ISBLK(st.st_mode) && major(st.st_rdev) == mount.major && minor(st.st_rdev) == mount.minor;
    // A link matches in one of two ways: stat shows a block device with the mount's major:minor,
    // or, when the mount source resolves, the link resolves to that same path; regular files can
    // match only the second way.
    if (!same_device && (source.empty() || realPath(link) != source)) continue;
    if (isUuid(name)) return name;
  }
  return std::nullopt;
}

// ID_FS_UUID from the udev database record of the root mount's device.
std::optional<std::string> fromUdev(const std::string& folder, const RootMount& mount) {
  std::string uuid =
      UdevBlockProperty(folder, fmt::format("{}:{}", mount.major, mount.minor), "ID_FS_UUID");
  if (isUuid(uuid)) return uuid;
  return std::nullopt;
}

}  // namespace

base::Result<std::string> LinuxSystemVolume::GetSystemVolumeUuid() {
  auto mountinfo = ReadSysFile(paths_.mountinfo);
  if (!mountinfo) return base::Fail(base::Errorf("enumVolume '{}'", mountinfo.error()));
  if (auto mount = FindRootMount(*mountinfo)) {
    if (auto uuid = fromByUuid(paths_.by_uuid, *mount)) return *uuid;
    if (auto uuid = fromUdev(paths_.udev_data, *mount)) return *uuid;
  }
  return base::Fail(base::Errorf("cannot find system volume '{}'", kSystemDrive));
}

SystemVolume& LiveSystemVolume() {
  static LinuxSystemVolume volume(
      SystemVolumePaths{.mountinfo = MountInfoPath(), .udev_data = UdevDataFolder()});
  return volume;
}

}  // namespace orra::platform
