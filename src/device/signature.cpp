/*
 * Builds, stores and compares the device signature: a BIOS UUID, the system disk's identity and
 * the MAC addresses. The UUID comes from the first usable of the SMBIOS table, the dmi id
 * product_uuid and the machine id. A configured prefix replaces it with a hash of the prefix and
 * that UUID. checkDeviceSignature collects a fresh signature and saves it on a first start with no
 * file. Otherwise it scores it against the saved one before saving it over the old.
 */
#include "device/signature.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "core/files.h"
#include "core/registry.h"
#include "crypto/encoding.h"
#include "crypto/fnv.h"
#include "device/device_log.h"
#include "device/smbios.h"
#include "platform/block_device.h"
#include "platform/firmware.h"
#include "platform/network_interfaces.h"
#include "platform/registry.h"

namespace orra::device {
namespace {

std::string joined(const std::optional<std::vector<std::string>>& list) {
  // An absent list and an empty one both print as nothing, so SignatureText cannot tell them
  // apart.
  return list ? fmt::format("{}", fmt::join(*list, " ")) : std::string();
}

// The firmware reported no usable UUID ("Not present", "Not settable", a blank or all-zero
// product_uuid, or nothing at all).
bool isFirmwareUuid(std::string_view uuid) {
  // True only for 36-character text that is neither all zeros nor all f's, in either letter case;
  // any other text, empty included, counts as no UUID.
  const std::string lower = base::ToLowerAscii(uuid);
  return uuid.size() == 36 && lower != "00000000-0000-0000-0000-000000000000" &&
         lower != "ffffffff-ffff-ffff-ffff-ffffffffffff";
}

// The UUID of the SMBIOS table; empty when the table has none; an error only when a table is
// there and cannot be read.
base::Result<std::string> smbiosUuid() {
  auto raw = platform::GetFirmware().SmbiosTable();
  if (!raw) {
    // An absent table means no UUID from this source; any other read failure stops the caller.
    if (platform::IsFirmwareAbsent(raw.error())) return std::string();
    return base::Fail(raw.error());
  }
  ORRA_ASSIGN_OR_RETURN(const SystemInformation info, ReadSystemInformation(*raw));
  // Usable UUIDs are lower-cased, since signatures are compared as exact strings.
  return isFirmwareUuid(info.uuid) ? base::ToLowerAscii(info.uuid) : std::string();
}

base::Result<std::string> productUuid() {
  auto uuid = platform::GetFirmware().ProductUuid();
  if (!uuid) {
    if (platform::IsFirmwareAbsent(uuid.error())) return std::string();
    return base::Fail(uuid.error());
  }
  return isFirmwareUuid(*uuid) ? base::ToLowerAscii(*uuid) : std::string();
}

}  // namespace

std::string SignatureText(const DeviceSignature& s) {
  // The doubled braces print literal braces; e.g. UUID abc, disks {sda} and no MACs give {abc
  // [sda] []}.
  return fmt::format("{{{} [{}] [{}]}}", s.BiosUuid, joined(s.DiskUuids), joined(s.MacAddrs));
}

base::Result<BiosUuid> GetBiosUuid() {
  // Sources are tried in order, and an unreadable source stops the search with its error instead
  // of falling through.
  ORRA_ASSIGN_OR_RETURN(std::string uuid, smbiosUuid());
  if (!uuid.empty()) return BiosUuid{std::move(uuid), kSourceSmbios};
  ORRA_ASSIGN_OR_RETURN(uuid, productUuid());
  if (!uuid.empty()) return BiosUuid{std::move(uuid), kSourceDmiId};
  // Only when both firmware sources give nothing does the machine id become the UUID; its failure
  // is reported with this message.
  ORRA_ASSIGN_OR_RETURN(const std::string machine_id, platform::MachineGuid(),
                        "no firmware system UUID and no machine id: {}");
  ORRA_WARN(DeviceUuidLog(),
            "This machine's firmware gives no system UUID; the device UUID is the machine id");
  return BiosUuid{base::ToLowerAscii(machine_id), kSourceMachineId};
}

std::string DeriveBiosUuid(std::string_view prefix, std::string_view firmware_uuid) {
  // Hashes the prefix, two hyphens and the UUID, e.g. "p--uuid" for prefix p.
  const std::string hex =
      crypto::HexEncode(crypto::Fnv1_128(std::string(prefix) + "--" + std::string(firmware_uuid)));
  // Cuts the hex at 8, 4, 4 and 4 characters with the rest last; 32 hex characters give the
  // 8-4-4-4-12 UUID form.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

base::Result<std::string> GetSystemVolumeDiskUuid() {
  ORRA_ASSIGN_OR_RETURN(platform::DiskIdentity disk,
                        platform::GetSystemDisk().SystemDiskIdentity());
  return std::move(disk.name);
}

base::Result<std::vector<std::string>> GetDiskUuids() {
  auto serial = GetSystemVolumeDiskUuid();
  // Only the no-disk-identity error is tolerated, giving an empty list; any other failure fails
  // the signature.
  if (!serial && serial.error().Is(platform::ErrNoDiskIdentity())) {
    // The device UUID and the MAC addresses still tell this machine from another.
    ORRA_WARN(DeviceUuidLog(), "The device signature names no disk: {}", serial.error());
    return std::vector<std::string>();
  }
  if (!serial) return base::Fail(serial.error());
  return std::vector<std::string>{std::move(*serial)};
}

base::Result<std::optional<std::vector<std::string>>> GetMacAddrs() {
  ORRA_ASSIGN_OR_RETURN(const std::vector<platform::NetworkInterface> list,
                        platform::GetNetworkInterfaces().List());
  std::optional<std::vector<std::string>> macs;
  for (const platform::NetworkInterface& iface : list) {
    const std::string& hw = iface.hardware_address;
    // Skips interfaces whose hardware address is empty or all zero bytes.
    if (std::all_of(hw.begin(), hw.end(), [](char c) { return c == 0; })) continue;
    std::string text;
    // Lower-case hex bytes joined by colons; e.g. bytes 00 1a 2b give 00:1a:2b.
    for (unsigned char c : hw) text += fmt::format("{}{:02x}", text.empty() ? "" : ":", c);
    // The list is created on the first usable address, so a machine with none yields nullopt, not
    // an empty list.
    if (!macs) macs.emplace();
    macs->push_back(std::move(text));
  }
  return macs;
}

base::Error CollectDeviceSignature(DeviceSignature& out) {
  // Reset first, so that on a failure the fields after the failing step stay empty.
  out = DeviceSignature{};
  ORRA_ASSIGN_OR_RETURN(const BiosUuid firmware, GetBiosUuid());
  const std::string prefix = core::GetCustomBiosUUIDPrefix();
  // With no configured prefix, the firmware UUID is used as it is.
  out.BiosUuid = prefix.empty() ? firmware.uuid : DeriveBiosUuid(prefix, firmware.uuid);
  ORRA_ASSIGN_OR_RETURN(out.DiskUuids, GetDiskUuids());
  ORRA_ASSIGN_OR_RETURN(out.MacAddrs, GetMacAddrs());
  return {};
}

std::vector<std::string> intersection(const std::optional<std::vector<std::string>>& a,
                                      const std::optional<std::vector<std::string>>& b) {
  std::vector<std::string> out;
  // A missing list on either side shares nothing; each shared entry is kept once, in the order of
  // a.
  if (!a || !b) return out;
  for (const std::string& entry : *a) {
    if (std::find(b->begin(), b->end(), entry) != b->end() &&
        std::find(out.begin(), out.end(), entry) == out.end()) {
      out.push_back(entry);
    }
  }
  return out;
}

bool CompareSignature(const DeviceSignature& old_signature, const DeviceSignature& new_signature) {
  // A BIOS match is worth 50, and a shared MAC or disk 25 each; the result, true meaning changed,
  // holds when the total is at most 50. E.g. the same UUID plus a shared MAC gives 75, unchanged;
  // the same UUID alone gives 50, changed; a new UUID with a shared MAC and disk also gives 50,
  // changed.
  int score = old_signature.BiosUuid == new_signature.BiosUuid ? 50 : 0;
  if (!intersection(old_signature.MacAddrs, new_signature.MacAddrs).empty()) score += 25;
  if (!intersection(old_signature.DiskUuids, new_signature.DiskUuids).empty()) score += 25;
  ORRA_INFO(DeviceUuidLog(), "Compare Signature:");
  ORRA_INFO(DeviceUuidLog(), "old: {}", SignatureText(old_signature));
  ORRA_INFO(DeviceUuidLog(), "new: {}", SignatureText(new_signature));
  return score <= 50;
}

base::Error SaveToFile(const std::string& path, const DeviceSignature& signature) {
  // Replaced whole: a torn or lost file would stop every later start.
  return core::ReplaceFile(path, base::json::Encode(signature));
}

base::Result<DeviceSignature> LoadFromFile(const std::string& path) {
  // A missing or undecodable file is an error for the caller.
  ORRA_ASSIGN_OR_RETURN(const std::string bytes, core::ReadFileToBytes(path));
  return base::json::Decode<DeviceSignature>(bytes);
}

base::Result<bool> checkDeviceSignature(DeviceSignature& collected, FirstStart first_start) {
  ORRA_ASSIGN_OR_RETURN(const std::string path, core::GetDataFolder("device_signature"));
  collected = {};
  ORRA_RETURN_IF_ERROR(CollectDeviceSignature(collected));
  // Only a first start with no saved file takes this branch; on any other start a missing file
  // reaches LoadFromFile and fails.
  if (first_start == FirstStart::kYes && !core::IsFileExist(path)) {
    ORRA_INFO(DeviceUuidLog(), "First start: this machine's device signature is {}",
              SignatureText(collected));
    ORRA_RETURN_IF_ERROR(SaveToFile(path, collected));
    // A first start reports no change.
    return false;
  }
  ORRA_ASSIGN_OR_RETURN(const DeviceSignature saved, LoadFromFile(path));
  const bool changed = CompareSignature(saved, collected);
  // The new signature is saved whether or not it changed, so the next start compares against this
  // one.
  ORRA_RETURN_IF_ERROR(SaveToFile(path, collected));
  return changed;
}

}  // namespace orra::device
