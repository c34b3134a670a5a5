#pragma once

// The device signature: firmware UUID, system disk serial and MAC addresses, compared at each
// start with the one saved at the previous start to tell a cloned or replaced machine.
//
// Sources on Linux, in order for the firmware UUID: the SMBIOS System Information UUID; else
// /sys/class/dmi/id/product_uuid; only when the machine has neither (no firmware tables at
// all, or tables whose UUID is "Not present"/"Not settable") the machine id, with one warning.
// A table that exists but cannot be read is an error, never a reason to switch sources: a
// switch would change the device's identity.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace orra::device {

struct DeviceSignature {
  std::string BiosUuid;
  std::optional<std::vector<std::string>> DiskUuids;  // nullopt: absent, written as null
  std::optional<std::vector<std::string>> MacAddrs;
  static constexpr std::string_view kName = "DeviceSignature";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("bios_uuid", &DeviceSignature::BiosUuid),
                           base::Field("disk_uuids", &DeviceSignature::DiskUuids),
                           base::Field("mac_addrs", &DeviceSignature::MacAddrs));
  }
  bool operator==(const DeviceSignature&) const = default;
};

// The record's default text form: {uuid [disk ...] [mac ...]}; an absent list prints as [].
std::string SignatureText(const DeviceSignature& signature);

// Fills `out` with what it collected, also on failure: the device UUID alone when the disk
// fails, everything but the MAC addresses when the listing fails.
base::Error CollectDeviceSignature(DeviceSignature& out);

// Where the device UUID came from.
inline constexpr std::string_view kSourceSmbios = "SMBIOS tables";
inline constexpr std::string_view kSourceDmiId = "/sys/class/dmi/id";
inline constexpr std::string_view kSourceMachineId = "machine id";
// Where a board without SMBIOS keeps its serial number.
inline constexpr std::string_view kSourceDeviceTree = "device tree";

struct BiosUuid {
  std::string uuid;  // lower case
  std::string_view source;
};
// The firmware system UUID, from the first source that has a usable one.
base::Result<BiosUuid> GetBiosUuid();
// The device UUID for `firmware_uuid` under a custom prefix: FNV-1 128 of
// prefix + "--" + firmware_uuid, printed as a lower-case 8-4-4-4-12 UUID.
std::string DeriveBiosUuid(std::string_view prefix, std::string_view firmware_uuid);
// One entry: GetSystemVolumeDiskUuid; none, with one warning, on a machine where nothing names
// the disk (a container's overlay, a RAM disk root): the device is then known by its UUID and
// MAC addresses alone.
base::Result<std::vector<std::string>> GetDiskUuids();
// What names the physical disk under "/" (its serial number, else the fallbacks of
// platform::SystemDisk).
base::Result<std::string> GetSystemVolumeDiskUuid();
// Every interface's hardware address that is not all zero, by interface index, as
// lower-case "aa:bb:..."; nullopt when no interface has one.
base::Result<std::optional<std::vector<std::string>>> GetMacAddrs();

// The entries of `a` that also occur in `b` (exact text), each once, in a's order.
std::vector<std::string> intersection(const std::optional<std::vector<std::string>>& a,
                                      const std::optional<std::vector<std::string>>& b);
// True when the device counts as changed: equal device UUID scores 50, a MAC address in common
// 25, a disk serial in common 25; changed at 50 or less. Logs both signatures.
bool CompareSignature(const DeviceSignature& old_signature, const DeviceSignature& new_signature);

base::Error SaveToFile(const std::string& path, const DeviceSignature& signature);
base::Result<DeviceSignature> LoadFromFile(const std::string& path);

// The first start after installation (device status "newly_installed") is the one start that
// takes the machine's signature when none is saved: a package installed into an image records
// the machine that runs the image, not the one that built it.
enum class FirstStart : bool { kNo, kYes };

// Collects the signature into `collected` (what was collected stays there also when collecting
// failed), compares it with device_signature in the data folder and saves it there. True when
// the device changed. A missing file is saved, unchanged, at the first start only; at any other
// start it is an error, as is an unreadable file, and leaves the file as it was.
base::Result<bool> checkDeviceSignature(DeviceSignature& collected, FirstStart first_start);

}  // namespace orra::device
