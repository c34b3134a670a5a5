#include "platform/linux/block_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/linux/root_mount.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/udev_data.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

// Layers deeper than this are a loop in a made-up tree, not a real stack.
constexpr int kMaxLayers = 16;

std::string deviceNumber(dev_t dev) { return fmt::format("{}:{}", major(dev), minor(dev)); }

std::optional<RootMount> rootMount(const BlockDevicePaths& paths) {
  auto content = ReadSysFile(paths.mountinfo);
  if (!content) return std::nullopt;
  return FindRootMount(*content);
}

// The sysfs folder of the block device a mount source names: through its device node, else by
// its name in sysfs (the service's private /dev has no disk nodes).
std::optional<fs::path> sourceDevice(const BlockDevicePaths& paths, const std::string& source) {
  if (source.rfind("/dev/", 0) != 0) return std::nullopt;
  std::error_code ec;
  struct stat node {};
  if (stat(source.c_str(), &node) == 0 && S_ISBLK(node.st_mode)) {
    fs::path dir = paths.sysfs + "/dev/block/" + deviceNumber(node.st_rdev);
    if (fs::is_directory(dir, ec)) return dir;
  }
  fs::path dir = paths.sysfs + "/class/block/" + fs::path(source).filename().string();
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

// The sysfs folder of the block device that holds `paths.root`.
base::Result<fs::path> rootDevice(const BlockDevicePaths& paths,
                                  const std::optional<RootMount>& mount) {
  struct stat st {};
  if (stat(paths.root.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError("stat " + paths.root, errno));
  }
  // The links are followed as they stand; only a partition's step up needs the real path.
  std::error_code ec;
  fs::path dir = paths.sysfs + "/dev/block/" + deviceNumber(st.st_dev);
  if (fs::is_directory(dir, ec)) return dir;
  // File systems with an anonymous device number (btrfs) name their device as the source.
  if (mount) {
    if (auto source = sourceDevice(paths, mount->source)) return *source;
  }
  return base::Fail(base::Wrapf(ErrNoBlockDevice(), "no block device holds '{}' (device {})",
                                paths.root, deviceNumber(st.st_dev)));
}

// From the root file system's device down to the physical disk: every layer, disk last.
base::Result<std::vector<fs::path>> layersUnderRoot(const BlockDevicePaths& paths,
                                                    const std::optional<RootMount>& mount) {
  ORRA_ASSIGN_OR_RETURN(fs::path dir, rootDevice(paths, mount));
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

std::string udevProperty(const BlockDevicePaths& paths, const fs::path& device,
                         std::string_view key) {
  auto number = ReadSysValue((device / "dev").string());
  return number ? UdevBlockProperty(paths.udev_data, *number, key) : std::string();
}

// The disk's own name for itself: its serial number, else its world-wide name, else udev's
// whole serial (vendor and model with it). The order is the README's.
std::optional<DiskIdentity> diskName(const BlockDevicePaths& paths, const fs::path& disk) {
  const auto sysfsValue = [&](const char* file) -> std::optional<DiskIdentity> {
    auto value = ReadSysValue((disk / file).string());
    if (!value || value->empty()) return std::nullopt;
    return DiskIdentity{*value, file};
  };
  const auto udevValue = [&](std::string_view key) -> std::optional<DiskIdentity> {
    std::string value = udevProperty(paths, disk, key);
    if (value.empty()) return std::nullopt;
    return DiskIdentity{std::move(value), fmt::format("udev {}", key)};
  };
  // virtio and most others: "serial"; NVMe and some SCSI: "device/serial"; SATA: udev only.
  // NVMe namespaces: "wwid"; SCSI disks (VMware with disk.EnableUUID, SAN LUNs): "device/wwid".
  for (auto source : {sysfsValue("serial"), sysfsValue("device/serial"),
                      udevValue("ID_SERIAL_SHORT"), sysfsValue("wwid"), sysfsValue("device/wwid"),
                      udevValue("ID_WWN"), udevValue("ID_SERIAL")}) {
    if (source) return source;
  }
  return std::nullopt;
}

// The GUID of the ZFS pool that holds dataset `source` ("rpool/ROOT/ubuntu"), as udev read it
// from the pool's member devices.
std::string zfsPoolGuid(const BlockDevicePaths& paths, const std::string& source) {
  const std::string pool = source.substr(0, source.find('/'));
  std::string guid;
  ForEachUdevBlockRecord(paths.udev_data, [&](const auto& property) {
    if (property("ID_FS_TYPE") != "zfs_member" || property("ID_FS_LABEL") != pool) return true;
    guid = property("ID_FS_UUID");
    return guid.empty();
  });
  return guid;
}

}  // namespace

base::Result<DiskIdentity> LinuxSystemDisk::SystemDiskIdentity() {
  const std::optional<RootMount> mount = rootMount(paths_);
  auto layers = layersUnderRoot(paths_, mount);
  if (!layers && !layers.error().Is(ErrNoBlockDevice())) return base::Fail(layers.error());
  if (layers) {
    if (auto name = diskName(paths_, layers->back())) return *name;
    // A disk without any name (virtio without a serial, Xen, VMware without disk.EnableUUID):
    // the UUID of the file system on the layer that holds "/".
    if (std::string uuid = udevProperty(paths_, layers->front(), "ID_FS_UUID"); !uuid.empty()) {
      return DiskIdentity{std::move(uuid), "file system UUID (udev ID_FS_UUID)"};
    }
  }
  if (mount && mount->fstype == "zfs") {
    if (std::string guid = zfsPoolGuid(paths_, mount->source); !guid.empty()) {
      return DiskIdentity{std::move(guid), "ZFS pool GUID (udev ID_FS_UUID)"};
    }
  }
  std::error_code ec;
  const std::string what =
      layers
          ? fmt::format("the system disk {}", fs::canonical(layers->back(), ec).filename().string())
          : fmt::format("'{}' ({} {})", paths_.root, mount ? mount->fstype : "unknown",
                        mount ? mount->source : "file system");
  return base::Fail(base::Wrapf(
      ErrNoDiskIdentity(), "{} has no serial number, world-wide name or file system UUID", what));
}

base::Result<bool> LinuxSystemDisk::IsRootEncrypted() {
  ORRA_ASSIGN_OR_RETURN(const std::vector<fs::path> layers,
                        layersUnderRoot(paths_, rootMount(paths_)));
  for (const fs::path& layer : layers) {
    auto uuid = ReadSysValue((layer / "dm/uuid").string());
    if (uuid && uuid->rfind("CRYPT-", 0) == 0) return true;
  }
  return false;
}

SystemDisk& LiveSystemDisk() {
  static LinuxSystemDisk disk(BlockDevicePaths{
      .sysfs = SysfsRoot(), .mountinfo = MountInfoPath(), .udev_data = UdevDataFolder()});
  return disk;
}

}  // namespace orra::platform
