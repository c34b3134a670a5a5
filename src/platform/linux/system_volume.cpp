#include "platform/linux/system_volume.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "base/text.h"

namespace orra::platform {
namespace {

constexpr std::string_view kSystemDrive = "/";
constexpr size_t kUuidLength = 36;

struct RootMount {
  unsigned major = 0;
  unsigned minor = 0;
  std::string source;
};

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path, errno));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The last mount at "/" (the one on top), from mountinfo's content.
std::optional<RootMount> findRootMount(std::string_view mountinfo) {
  std::optional<RootMount> root;
  for (const std::string& line : base::Split(mountinfo, "\n")) {
    std::vector<std::string> fields = base::Split(line, " ");
    if (fields.size() < 10 || unescape(fields[4]) != kSystemDrive) continue;
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;
    RootMount mount;
    if (std::sscanf(fields[2].c_str(), "%u:%u", &mount.major, &mount.minor) != 2) continue;
    mount.source = unescape(fields[dash + 2]);
    root = mount;
  }
  return root;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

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
    if (!same_device && (source.empty() || realPath(link) != source)) continue;
    if (isUuid(name)) return name;
  }
  return std::nullopt;
}

// ID_FS_UUID from the udev database record of the root mount's device.
std::optional<std::string> fromUdev(const std::string& folder, const RootMount& mount) {
  auto record = readFile(fmt::format("{}/b{}:{}", folder, mount.major, mount.minor));
  if (!record) return std::nullopt;
  constexpr std::string_view kKey = "E:ID_FS_UUID=";
  for (const std::string& line : base::Split(*record, "\n")) {
    if (line.rfind(kKey, 0) != 0) continue;
    std::string uuid = line.substr(kKey.size());
    if (isUuid(uuid)) return uuid;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> LinuxSystemVolume::GetSystemVolumeUuid() {
  auto mountinfo = readFile(paths_.mountinfo);
  if (!mountinfo) return base::Fail(base::Errorf("enumVolume '{}'", mountinfo.error()));
  if (auto mount = findRootMount(*mountinfo)) {
    if (auto uuid = fromByUuid(paths_.by_uuid, *mount)) return *uuid;
    if (auto uuid = fromUdev(paths_.udev_data, *mount)) return *uuid;
  }
  return base::Fail(base::Errorf("cannot find system volume '{}'", kSystemDrive));
}

SystemVolume& LiveSystemVolume() {
  static LinuxSystemVolume volume;
  return volume;
}

}  // namespace orra::platform
