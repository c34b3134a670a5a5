#pragma once

// A made-up machine for the end-to-end tests: a sysfs tree (firmware tables and the disk under
// "/") that the agent and the tools read through $ORRA_SYSFS_ROOT, so that what they collect
// does not depend on the machine the tests run on.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orra::e2e {

// SMBIOS 3.2 stores the first three UUID fields little-endian.
inline constexpr char kFakeFirmwareUuid[] = "03020100-0504-0706-0809-0a0b0c0d0e0f";
inline constexpr char kFakeDiskSerial[] = "E2E-DISK-0001";

inline void WriteFakeMachine(const std::string& sysfs) {
  namespace fs = std::filesystem;
  const fs::path tables = fs::path(sysfs) / "firmware/dmi/tables";
  fs::create_directories(tables);
  std::string entry_point = "_SM3_";
  entry_point.resize(0x18, '\0');
  entry_point[7] = 3;
  entry_point[8] = 2;
  std::ofstream(tables / "smbios_entry_point", std::ios::binary) << entry_point;
  // System Information (27 bytes: strings 1-4, UUID 00..0f, wake-up, SKU and family none),
  // then the end-of-table structure.
  std::string dmi = {1, 27, 1, 0, 1, 2, 3, 4};
  for (char b = 0; b < 16; ++b) dmi += b;
  dmi += std::string{6, 0, 0};
  dmi += std::string(
      "Orra\0Fake Machine\0"
      "1\0SN-E2E\0\0",
      28);
  dmi += std::string{127, 4, 2, 0, 0, 0};
  std::ofstream(tables / "DMI", std::ios::binary) << dmi;

  struct stat root {};
  stat("/", &root);
  const fs::path disk =
      fs::path(sysfs) / "dev/block" /
      (std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev)));
  fs::create_directories(disk);
  std::ofstream(disk / "serial") << kFakeDiskSerial << "\n";
}

}  // namespace orra::e2e
