#include "platform/linux/block_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "platform/linux/sysfs.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

// Layers deeper than this are a loop in a made-up tree, not a real stack.
constexpr int kMaxLayers = 16;

std::string deviceNumber(dev_t dev) { return fmt::format("{}:{}", major(dev), minor(dev)); }

// The source device of the topmost mount at "/" (mountinfo's field after the " - " separator
// and the file system type), for file systems whose own device number is anonymous (btrfs).
std::string rootMountSource(const std::string& mountinfo) {
  auto content = ReadSysFile(mountinfo);
  if (!content) return {};
  std::string source;
  for (const std::string& line : base::Split(*content, "\n")) {
    const std::vector<std::string> fields = base::Split(line, " ");
    if (fields.size() < 5 || fields[4] != "/") continue;
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (std::distance(dash, fields.end()) > 2) source = *(dash + 2);
  }
  return source;
}

// The sysfs folder of the block device that holds `paths.root`.
base::Result<fs::path> rootDevice(const BlockDevicePaths& paths) {
  struct stat st {};
  if (stat(paths.root.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError("stat " + paths.root, errno));
  }
  // The links are followed as they stand; only a partition's step up needs the real path.
  std::error_code ec;
  fs::path dir = paths.sysfs + "/dev/block/" + deviceNumber(st.st_dev);
  if (fs::is_directory(dir, ec)) return dir;
  struct stat source {};
  const std::string source_path = rootMountSource(paths.mountinfo);
  if (!source_path.empty() && stat(source_path.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) {
    dir = paths.sysfs + "/dev/block/" + deviceNumber(source.st_rdev);
    if (fs::is_directory(dir, ec)) return dir;
  }
  return base::Fail(base::Wrapf(ErrNoBlockDevice(), "no block device holds '{}' (device {})",
                                paths.root, deviceNumber(st.st_dev)));
}

// From the root file system's device down to the physical disk: every layer, disk last.
base::Result<std::vector<fs::path>> layersUnderRoot(const BlockDevicePaths& paths) {
  ORRA_ASSIGN_OR_RETURN(fs::path dir, rootDevice(paths));
  std::vector<fs::path> layers{dir};
  for (int depth = 0; depth < kMaxLayers; ++depth) {
    std::error_code ec;
    std::vector<fs::path> slaves;
    for (const auto& entry : fs::directory_iterator(dir / "slaves", ec)) {
      slaves.push_back(entry.path());
    }
    if (!slaves.empty()) {
      // A mapping over several disks (LVM spanning, RAID) is named by the first in name order.
      std::sort(slaves.begin(), slaves.end());
      dir = slaves.front();
    } else if (fs::exists(dir / "partition", ec)) {
      const fs::path real = fs::canonical(dir, ec);
      if (ec) return base::Fail(base::Errorf("cannot follow {}: {}", dir.string(), ec.message()));
      dir = real.parent_path();
    } else {
      return layers;
    }
    layers.push_back(dir);
  }
  return base::Fail(base::Errorf("too many block device layers under '{}'", paths.root));
}

// ID_SERIAL_SHORT from the udev database record of the disk.
std::string udevSerial(const BlockDevicePaths& paths, const fs::path& disk) {
  auto number = ReadSysValue((disk / "dev").string());
  if (!number) return {};
  auto record = ReadSysFile(paths.udev_data + "/b" + *number);
  if (!record) return {};
  constexpr std::string_view kKey = "E:ID_SERIAL_SHORT=";
  for (const std::string& line : base::Split(*record, "\n")) {
    if (line.rfind(kKey, 0) == 0) return std::string(base::TrimSpace(line.substr(kKey.size())));
  }
  return {};
}

}  // namespace

base::Result<std::string> LinuxSystemDisk::SystemDiskSerial() {
  ORRA_ASSIGN_OR_RETURN(const std::vector<fs::path> layers, layersUnderRoot(paths_));
  const fs::path& disk = layers.back();
  // virtio and most others: "serial"; NVMe and some SCSI: "device/serial"; SATA: udev only.
  for (const char* name : {"serial", "device/serial"}) {
    auto serial = ReadSysValue((disk / name).string());
    if (serial && !serial->empty()) return *serial;
  }
  if (std::string serial = udevSerial(paths_, disk); !serial.empty()) return serial;
  std::error_code ec;
  return base::Fail(base::Errorf("the system disk {} reports no serial number",
                                 fs::canonical(disk, ec).filename().string()));
}

base::Result<bool> LinuxSystemDisk::IsRootEncrypted() {
  ORRA_ASSIGN_OR_RETURN(const std::vector<fs::path> layers, layersUnderRoot(paths_));
  for (const fs::path& layer : layers) {
    auto uuid = ReadSysValue((layer / "dm/uuid").string());
    if (uuid && uuid->rfind("CRYPT-", 0) == 0) return true;
  }
  return false;
}

SystemDisk& LiveSystemDisk() {
  static LinuxSystemDisk disk(BlockDevicePaths{.sysfs = SysfsRoot()});
  return disk;
}

}  // namespace orra::platform
