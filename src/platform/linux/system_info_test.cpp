/*
 * Tests the system information readers against files written to a temporary folder, so the
 * expected values do not depend on the host. The fixture's Put writes a file and creates its
 * folders. Cpu builds one CPU's topology files under cpu/, and CpuFolder gives that folder to
 * CpuCoreCounts. The table-driven core test clears cpu/ between cases. The SMBIOS entry-point
 * conversion and the absence of firmware tables are checked too.
 */
#include "platform/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "platform/firmware.h"
#include "platform/linux/firmware.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

using ::orra::base::testing::HasErrorText;

class SystemInfoFilesTest : public ::testing::Test {
 protected:
  // Creates the parent folders, overwrites any earlier content, and returns the full path for
  // handing to the reader under test.
  std::string Put(const std::string& rel, const std::string& content) {
    const fs::path file = dir_ / rel;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  // cpuN/topology with its package and core id.
  void Cpu(int n, int package, int core) {
    const std::string t = "cpu/cpu" + std::to_string(n) + "/topology/";
    Put(t + "physical_package_id", std::to_string(package) + "\n");
    Put(t + "core_id", std::to_string(core) + "\n");
  }
  std::string CpuFolder() const { return (dir_ / "cpu").string(); }

  base::testing::TempFolder temp_{"orra-sysinfo"};
  // Declared after temp_, so the folder exists before its path is copied; member order sets the
  // order they are initialized in.
  const fs::path dir_ = temp_.path();
};

// Only the first "model name" counts; cpuinfo without that key fails with the path in its text.
TEST_F(SystemInfoFilesTest, CpuModelNameIsTheFirstModelName) {
  const std::string path =
      Put("cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
          "model name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n\nprocessor\t: 1\n"
          "model name\t: other\n");
  auto name = CpuModelName(path);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  EXPECT_THAT(CpuModelName(Put("arm", "processor\t: 0\nCPU part\t: 0xd0c\n")),
              HasErrorText("no model name in " + (dir_ / "arm").string()));
}

TEST_F(SystemInfoFilesTest, CoreCounts) {
  struct Case {
    const char* name;
    std::string online;
    std::vector<std::vector<int>> cpus;  // cpu, package, core
    CpuCores want;
  };
  // Each case gives the online list, the topology files to write, and the {physical, logical}
  // counts expected.
  const std::vector<Case> cases = {
      {"4 cores, 8 threads",
       "0-7\n",
       {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 0}, {5, 0, 1}, {6, 0, 2}, {7, 0, 3}},
       {4, 8}},
      {"two packages reuse core ids",
       "0-3\n",
       {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}},
       {4, 4}},
      {"offline CPUs do not count",
       "0-1,3\n",
       {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}},
       {3, 3}},
      {"no topology: each CPU its own core", "0-1\n", {}, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's topology so it cannot add cores to this one.
    fs::remove_all(dir_ / "cpu");
    Put("cpu/online", c.online);
    for (const auto& cpu : c.cpus) Cpu(cpu[0], cpu[1], cpu[2]);
    auto cores = CpuCoreCounts(CpuFolder());
    ASSERT_TRUE(cores.has_value()) << cores.error().Text();
    EXPECT_EQ(cores->physical, c.want.physical);
    EXPECT_EQ(cores->logical, c.want.logical);
  }
  // An online file with only a newline parses to no CPUs.
  Put("cpu/online", "\n");
  EXPECT_THAT(CpuCoreCounts(CpuFolder()), HasErrorText("no cpu info"));
  Put("cpu/online", "3-1\n");
  // The error text shows the list as read, trailing newline included.
  EXPECT_THAT(CpuCoreCounts(CpuFolder()), HasErrorText("bad CPU list '3-1\n'"));
}

TEST_F(SystemInfoFilesTest, OsReleaseValuesAreUnquoted) {
  auto release = ReadOsRelease(Put("os-release",
                                   "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                   "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"));
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->pretty_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(release->version_id, "12");
  // Single quotes with escaped double quotes inside; the file has no VERSION_ID, so it comes back
  // empty.
  release = ReadOsRelease(Put("single", "PRETTY_NAME='Arch \\\"rolling\\\"'\n"));
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->pretty_name, "Arch \"rolling\"");
  EXPECT_EQ(release->version_id, "");
}

TEST_F(SystemInfoFilesTest, BootTimeIsBtime) {
  auto boot = BootTime(Put("stat", "cpu  1 2 3\nintr 5\nbtime 1797437317\nprocesses 9\n"));
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(*boot, 1797437317u);
  // Without a btime line, the error names the file that was read.
  EXPECT_THAT(BootTime(Put("nobtime", "cpu  1 2 3\n")),
              HasErrorText("no boot time in " + (dir_ / "nobtime").string()));
}

// Each entry point is zero-filled to its size with a few header bytes set. The expected result is
// an eight-byte header followed by the table unchanged, and an entry point cut to 30 bytes is
// rejected with its length in the text.
TEST(SmbiosFromEntryPoint, TakesTheVersionOfEitherEntryPoint) {
  std::string sm3 = "_SM3_";
  sm3.resize(0x18, '\0');
  sm3[7] = 3;
  sm3[8] = 4;
  sm3[9] = 1;
  std::string sm2 = "_SM_";
  sm2.resize(0x1F, '\0');
  sm2[6] = 2;
  sm2[7] = 8;
  sm2[0x1E] = 0x28;
  const std::string table("\x7F\x04\x00\x00\0\0", 6);
  EXPECT_EQ(SmbiosFromEntryPoint(sm3, table).value(),
            std::string("\x00\x03\x04\x01\x06\x00\x00\x00", 8) + table);
  EXPECT_EQ(SmbiosFromEntryPoint(sm2, table).value(),
            std::string("\x00\x02\x08\x28\x06\x00\x00\x00", 8) + table);
  EXPECT_THAT(SmbiosFromEntryPoint(sm2.substr(0, 0x1E), table),
              HasErrorText("unknown SMBIOS entry point (30 bytes)"));
}

// Over an empty folder, both the SMBIOS table and the product UUID fail with errors that
// IsFirmwareAbsent accepts rather than as plain failures.
TEST_F(SystemInfoFilesTest, MissingFirmwareTablesAreAbsentNotFailures) {
  LinuxFirmware firmware(dir_.string());
  auto table = firmware.SmbiosTable();
  ASSERT_FALSE(table.has_value());
  EXPECT_TRUE(IsFirmwareAbsent(table.error())) << table.error().Text();
  EXPECT_THAT(table.error().Text(), ::testing::StartsWith("this machine has no SMBIOS tables"));
  auto uuid = firmware.ProductUuid();
  ASSERT_FALSE(uuid.has_value());
  EXPECT_TRUE(IsFirmwareAbsent(uuid.error()));

  // Once the UUID file exists under class/dmi/id, it is read and its trailing newline removed.
  Put("class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4e32\n");
  EXPECT_EQ(firmware.ProductUuid().value(), "4c4c4544-0042-3510-8052-b4c04f4e4e32");
}

}  // namespace
}  // namespace orra::platform
