/*
 * Finds the first System Information structure in a raw SMBIOS table and reads its serial string
 * and UUID text. ReadSystemInformation checks the 8-byte header against the buffer and then walks
 * the structures. Each structure is a formatted area, whose second byte gives its length, followed
 * by a string set that ends in two NULs. stringAt resolves string numbers within that set, and
 * SmbiosUuidText formats the 16 UUID bytes according to the table version.
 */
#include "device/smbios.h"

#include <fmt/format.h>

#include <algorithm>

namespace orra::device {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kSystemInformation = 1;
constexpr size_t kSerialOffset = 7;
constexpr size_t kUuidOffset = 8;
// SMBIOS 2.1's Type 1 ends with the wake-up type at offset 24; shorter ones have no UUID.
constexpr size_t kLengthWithUuid = 25;

// String `number` (1-based) of the set that starts at `strings`; empty for 0 or past the set.
std::string stringAt(std::string_view strings, uint8_t number) {
  if (number == 0) return {};
  size_t pos = 0;
  // i counts strings from 1. An empty string, meaning two NULs in a row, ends the set. Through the
  // min, a set without a final NUL ends at the view's end.
  for (uint8_t i = 1; pos < strings.size(); ++i) {
    const size_t end = std::min(strings.find('\0', pos), strings.size());
    if (end == pos) return {};  // the empty string that ends the set
    if (i == number) return std::string(strings.substr(pos, end - pos));
    pos = end + 1;
  }
  return {};
}

}  // namespace

std::string SmbiosUuidText(const uint8_t (&u)[16], uint8_t major, uint8_t minor) {
  if (std::all_of(std::begin(u), std::end(u), [](uint8_t b) { return b == 0x00; }))
    return "Not present";
  if (std::all_of(std::begin(u), std::end(u), [](uint8_t b) { return b == 0xFF; }))
    return "Not settable";
  // Example: bytes 00 11 ... FF in a 2.8 table print as 33221100-5544-7766-8899-AABBCCDDEEFF; in a
  // 2.5 table they print in stored order.
  const bool little_endian = major > 2 || (major == 2 && minor >= 6);
  // Reverses the first four bytes and swaps each of the next two pairs; the last eight bytes keep
  // their order.
  static constexpr int kLittle[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", u[little_endian ? kLittle[i] : i]);
  }
  return out;
}

base::Result<SystemInformation> ReadSystemInformation(std::string_view raw) {
  uint32_t length = 0;
  if (raw.size() >= kHeaderSize) {
    // Bytes 4..7 hold the length, least significant first; the loop starts from raw[7].
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<uint8_t>(raw[4 + i]);
  }
  // The size test comes first, so the subtraction cannot wrap. When only 5 bytes arrive, length
  // stays 0 and the message reads 8 > 5.
  if (raw.size() < kHeaderSize || raw.size() - kHeaderSize < length) {
    return base::Fail(base::Errorf("GetSystemFirmwareTable: buffer too small({} > {})",
                                   kHeaderSize + uint64_t{length}, raw.size()));
  }
  const auto major = static_cast<uint8_t>(raw[1]);
  const auto minor = static_cast<uint8_t>(raw[2]);
  const std::string_view table = raw.substr(kHeaderSize, length);

  SystemInformation info;
  size_t pos = 0;
  while (table.size() - pos >= 4) {
    const auto type = static_cast<uint8_t>(table[pos]);
    const size_t formatted = static_cast<uint8_t>(table[pos + 1]);
    // formatted counts from the structure's start. A value under 4 or past the table's end stops
    // the walk, leaving found false if Type 1 was not reached.
    if (formatted < 4 || formatted > table.size() - pos) break;  // a truncated structure
    const size_t strings = pos + formatted;
    // The search starts at the string set. A structure without strings has the double NUL right at
    // `strings`.
    const size_t end = table.find(std::string_view("\0\0", 2), strings);
    if (type == kSystemInformation) {
      const std::string_view area = table.substr(pos, formatted);
      // The set keeps one NUL of the pair so that stringAt sees the empty closing string. Without
      // a terminator, the set runs to the table's end.
      const std::string_view set = table.substr(
          strings, end == std::string_view::npos ? std::string_view::npos : end + 1 - strings);
      info.found = true;
      // Greater than 7, so the byte at offset 7 lies inside the formatted area.
      if (formatted > kSerialOffset) {
        info.serial = stringAt(set, static_cast<uint8_t>(area[kSerialOffset]));
      }
      if (formatted >= kLengthWithUuid) {
        uint8_t uuid[16];
        std::copy_n(area.begin() + kUuidOffset, 16, uuid);
        info.uuid = SmbiosUuidText(uuid, major, minor);
      }
      // Returns at the first Type 1 structure; any later one is never read.
      return info;
    }
    // Without a terminator, the next structure's start is unknown.
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return info;
}

}  // namespace orra::device
