/*
 * Checks ReadSystemInformation on raw tables built in the test. Raw prepends the 8-byte header
 * with a version and the table's length, and Type1 builds a System Information structure of a
 * chosen formatted length followed by its string set. The cases cover the version-dependent UUID
 * byte order, the "Not present" and "Not settable" forms, string numbers out of range, structures
 * that are short or cut off, and header lengths that the buffer cannot hold.
 */
#include "device/smbios.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/error_matchers.h"

namespace orra::device {
namespace {

using ::orra::base::testing::HasErrorText;

const std::string kUuidBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF",
                             16);
// Strings 1-6: manufacturer, product, version, serial number, SKU, family.
const std::string kSixStrings("Maker\0Model\0v2\0SER-123\0SKU-9\0Family\0\0", 37);

// The raw table: header with `major`.`minor` and the table's length, then `table`.
std::string Raw(uint8_t major, uint8_t minor, const std::string& table) {
  std::string raw = {0, static_cast<char>(major), static_cast<char>(minor), 0};
  const auto n = static_cast<uint32_t>(table.size());
  // The length goes in bytes 4..7, low byte first, the same order ReadSystemInformation reads it
  // in.
  for (int shift = 0; shift < 32; shift += 8) raw += static_cast<char>((n >> shift) & 0xFF);
  return raw + table;
}

// A Type 1 structure of `length` formatted bytes (serial number at 7, UUID at 8 when it fits),
// then its string set.
std::string Type1(uint8_t length, uint8_t serial_number, const std::string& uuid,
                  const std::string& strings) {
  // Bytes 2-3 are the handle, bytes 4-6 are string numbers 1-3, and byte 7 is the serial's string
  // number.
  std::string s = {1, static_cast<char>(length),       0x01, 0x00, 1, 2,
                   3, static_cast<char>(serial_number)};
  s += uuid;
  // Pads with 0x06 after the UUID. When `length` is under 24 it also cuts the UUID off; 24 holds
  // the UUID bytes exactly.
  s.resize(length, '\x06');
  return s + strings;
}

const std::string kBiosType0(
    "\x00\x12\x00\x00\x01\x02\x00\xF0\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "Vendor\0"
    "1.0\0\0",
    30);
const std::string kEndOfTable("\x7F\x04\xFF\xFE\0\0", 6);

struct Case {
  const char* name;
  std::string raw;
  bool found;
  std::string serial;
  std::string uuid;
};

TEST(ReadSystemInformation, Cases) {
  // 27 formatted bytes plus the 37-byte string set make 64 table bytes.
  const std::string full = Type1(27, 4, kUuidBytes, kSixStrings);
  // The cut-off Type 1 claims 27 formatted bytes but only 20 follow, so the walk stops before
  // reading it. The unterminated set keeps 26 bytes: strings 1-4 are whole, so serial 4 still
  // resolves. A formatted length of 2 stops the walk at once.
  const std::vector<Case> cases = {
      {"2.8 swaps the first three fields", Raw(2, 8, kBiosType0 + full + kEndOfTable), true,
       "SER-123", "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"2.5 prints stored order", Raw(2, 5, full), true, "SER-123",
       "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"3.0 swaps too", Raw(3, 0, full), true, "SER-123", "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"all zero", Raw(2, 8, Type1(27, 4, std::string(16, '\0'), kSixStrings)), true, "SER-123",
       "Not present"},
      {"all FF", Raw(2, 8, Type1(27, 4, std::string(16, '\xFF'), kSixStrings)), true, "SER-123",
       "Not settable"},
      {"some zero bytes print normally",
       Raw(2, 5, Type1(27, 4, std::string(15, '\0') + "\x01", kSixStrings)), true, "SER-123",
       "00000000-0000-0000-0000-000000000001"},
      {"no Type 1", Raw(2, 8, kBiosType0 + kEndOfTable), false, "", ""},
      {"string number 0", Raw(2, 8, Type1(27, 0, kUuidBytes, kSixStrings)), true, "",
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"string number past the set", Raw(2, 8, Type1(27, 7, kUuidBytes, kSixStrings)), true, "",
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"no strings at all", Raw(2, 8, Type1(27, 1, kUuidBytes, std::string(2, '\0'))), true, "",
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      // 24 bytes hold the UUID's bytes but not the 2.1 layout: the UUID is not taken.
      {"24-byte Type 1", Raw(2, 8, Type1(24, 4, kUuidBytes, kSixStrings)), true, "SER-123", ""},
      {"2.0 Type 1 of 8 bytes", Raw(2, 0, Type1(8, 4, "", kSixStrings)), true, "SER-123", ""},
      // The formatted area claims more than the table holds: the walk ends, nothing is read.
      {"Type 1 cut off", Raw(2, 8, kBiosType0 + Type1(27, 4, kUuidBytes, "").substr(0, 20)), false,
       "", ""},
      {"string set without its end", Raw(2, 8, Type1(27, 4, kUuidBytes, kSixStrings.substr(0, 26))),
       true, "SER-123", "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"a structure shorter than its header ends the walk",
       Raw(2, 8, std::string("\x00\x02\x00\x00\0\0", 6) + full), false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ReadSystemInformation(c.raw);
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(info->found, c.found);
    EXPECT_EQ(info->serial, c.serial);
    EXPECT_EQ(info->uuid, c.uuid);
  }
}

TEST(ReadSystemInformation, OnlyTheFirstType1Counts) {
  // The second Type 1 has another UUID and serial string number 1. The expected serial SER-123 can
  // only come from the first structure.
  const std::string second = Type1(27, 1, std::string(16, '\x01'), std::string("Other\0\0", 7));
  auto info = ReadSystemInformation(Raw(2, 8, Type1(27, 4, kUuidBytes, kSixStrings) + second));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->serial, "SER-123");
}

TEST(ReadSystemInformation, TableShorterThanItsHeaderSaysFails) {
  std::string raw = Raw(2, 8, Type1(27, 4, kUuidBytes, kSixStrings));
  // The header announces 8 + 64 = 72 bytes, and dropping the last byte leaves 71.
  EXPECT_THAT(ReadSystemInformation(raw.substr(0, raw.size() - 1)).error(),
              HasErrorText("GetSystemFirmwareTable: buffer too small(72 > 71)"));
  // With 5 bytes the length is never read, so 0 is used and the message reads 8 > 5.
  EXPECT_THAT(ReadSystemInformation(raw.substr(0, 5)).error(),
              HasErrorText("GetSystemFirmwareTable: buffer too small(8 > 5)"));
}

}  // namespace
}  // namespace orra::device
