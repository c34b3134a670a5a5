#pragma once

// The SMBIOS System Information (Type 1) structure, read from the raw table: an 8-byte header
// (calling method, major, minor, DMI revision, 32-bit little-endian length) then the
// structures. Every read stays inside the table and inside each structure's formatted area.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::device {

struct SystemInformation {
  bool found = false;  // the table has a Type 1 structure
  std::string serial;  // string number at offset 7; empty for 0 or a number past the set
  // The UUID's text form (SmbiosUuidText). Empty when the structure is shorter than the
  // 25 bytes of SMBIOS 2.1, which has no UUID field: bytes past the formatted area belong to
  // the string set and are never taken for a UUID.
  std::string uuid;
};

// Fails with "GetSystemFirmwareTable: buffer too small(%d > %d)" when the header or the
// table it announces does not fit in `raw`. A table without Type 1 is not an error.
base::Result<SystemInformation> ReadSystemInformation(std::string_view raw);

// "Not present" (all 0x00), "Not settable" (all 0xFF), else 8-4-4-4-12 upper-case hex; the
// first three fields are little-endian from SMBIOS 2.6 on.
std::string SmbiosUuidText(const uint8_t (&uuid)[16], uint8_t major, uint8_t minor);

}  // namespace orra::device
