/*
 * Tests Manager's facts against fake network interfaces, firmware and system disk, plus a
 * temporary folder for system paths, each installed for the life of a scoped testing object.
 * PrimaryIP runs through a table of interface lists. HwIdInfo is checked with an SMBIOS table and
 * on machines without one, where the UUID and serial come from the device signature's sources.
 * IsDiskEncrypted is checked for how each kind of failure is treated.
 */
#include "device/facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "device/signature.h"
#include "platform/system_paths.h"
#include "platform/testing/fake_block_device.h"
#include "platform/testing/fake_firmware.h"
#include "platform/testing/fake_network_interfaces.h"

namespace orra::device {
namespace {

using ::orra::base::testing::HasErrorText;
using Entry = platform::fake::FakeNetworkInterfaces::Entry;

// Raw address bytes as the fake reports them: 4 for IPv4, 16 for IPv6.
const std::string kLoopback4("\x7F\x00\x00\x01", 4);
const std::string kLan4("\xC0\xA8\x01\x0A", 4);                                  // 192.168.1.10
const std::string kOther4("\x0A\x00\x00\x05", 4);                                // 10.0.0.5
// The first 12 bytes are the IPv4-mapped prefix, so ipv4Of yields the last four.
const std::string kMapped6("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\xAC\x10\x00\x07", 16);  // 172.16.0.7
// Fifteen zeros then 1; being 16 bytes without the mapped prefix, it is never taken as IPv4.
const std::string kLoopback6(std::string(15, '\0') + "\x01");
// Sixteen bytes without the mapped prefix, so PrimaryIP skips it.
const std::string kGlobal6("\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x01", 16);

// Builds a fake entry from index, name, up flag and addresses; the interface's other two fields
// are left false and empty.
Entry If(int index, const char* name, bool up, std::vector<std::string> addresses) {
  return Entry{platform::NetworkInterface{index, name, up, false, ""}, std::move(addresses)};
}

TEST(PrimaryIP, FirstUsableIPv4OfAnInterfaceThatIsUp) {
  struct Case {
    const char* name;
    std::vector<Entry> interfaces;
    std::vector<std::string> failing;
    std::string want;
  };
  // In "system order decides", lo is skipped as loopback and eth0's IPv6 address is skipped; its
  // IPv4 address wins before eth1 is reached. In the last case eth0 fails its address listing, so
  // eth1's address is returned.
  const std::vector<Case> cases = {
      {"only loopback up", {If(1, "lo", true, {kLoopback4, kLoopback6})}, {}, ""},
      {"a down interface is never chosen",
       {If(1, "lo", true, {kLoopback4}), If(2, "eth0", false, {kLan4})},
       {},
       ""},
      {"system order decides",
       {If(1, "lo", true, {kLoopback4}), If(2, "eth0", true, {kGlobal6, kLan4}),
        If(3, "eth1", true, {kOther4})},
       {},
       "192.168.1.10"},
      {"IPv4-mapped IPv6 counts", {If(2, "eth0", true, {kGlobal6, kMapped6})}, {}, "172.16.0.7"},
      {"an interface whose addresses fail is skipped",
       {If(2, "eth0", true, {kLan4}), If(3, "eth1", true, {kOther4})},
       {"eth0"},
       "10.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeNetworkInterfaces net;
    // The scope installs this case's fresh fake for the rest of the loop body.
    platform::ScopedNetworkInterfacesForTesting scope(net);
    net.SetInterfaces(c.interfaces);
    for (const std::string& name : c.failing) net.FailAddressesOf(name);
    auto ip = Manager().PrimaryIP();
    // Each case expects success: no usable address gives an empty string, and a failing interface
    // gives a later address, not an error.
    ASSERT_TRUE(ip.has_value()) << ip.error().Text();
    EXPECT_EQ(*ip, c.want);
  }
}

TEST(PrimaryIP, ListingFailureIsWrappedTwice) {
  platform::fake::FakeNetworkInterfaces net;
  platform::ScopedNetworkInterfacesForTesting scope(net);
  const base::Error cause = base::Error::New("getifaddrs: out of memory");
  net.failures().Fail(platform::fake::FakeNetworkInterfaces::Op::kList, cause);
  auto ip = Manager().PrimaryIP();
  // The prefix appears twice because listInterfaces and PrimaryIP each wrap the error.
  EXPECT_THAT(ip, HasErrorText("failed to get Primary IP, failed to get Primary IP, "
                               "getifaddrs: out of memory"));
  // Wrapping keeps the cause reachable through Is.
  EXPECT_TRUE(ip.error().Is(cause));
}

TEST(HwIdInfo, FromTheFirmwareTable) {
  platform::fake::FakeFirmware firmware;
  platform::ScopedFirmwareForTesting scope(firmware);
  // SMBIOS 2.8, Type 1 with serial "SN1" (string 1) and UUID bytes 00..0f, then end of table.
  std::string table = {1, 27, 1, 0, 0, 0, 0, 1};
  for (char b = 0; b < 16; ++b) table += b;
  // Pads the structure to 27 bytes, the length given in its second byte, before the string set,
  // which ends in a double NUL.
  table.resize(27, '\0');
  table += std::string("SN1\0\0", 5);
  // The header holds the structure's size, so it is built after the structure.
  firmware.SetSmbiosTable(std::string{0, 2, 8, 0, static_cast<char>(table.size()), 0, 0, 0} +
                          table);
  // A product_serial is set to show that a present table wins over it.
  firmware.SetProductSerial("not this one");
  auto info = Manager().HwIdInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->SN, "SN1");
  // The first three UUID groups come out byte-reversed (00 01 02 03 gives 03020100), the rest in
  // byte order, all in upper case.
  EXPECT_EQ(info->Uuid, "03020100-0504-0706-0809-0A0B0C0D0E0F");
  EXPECT_EQ(info->SNSource, kSourceSmbios);

  // A permission failure is not absence, so HwIdInfo returns it wrapped instead of falling back.
  firmware.failures().Fail(platform::fake::FakeFirmware::Op::kSmbiosTable,
                           base::Error::WithCode(EACCES, "open DMI: Permission denied"));
  EXPECT_THAT(Manager().HwIdInfo(),
              HasErrorText("GetSystemFirmwareTable dry run: open DMI: Permission denied"))
      << "tables that are there but unreadable are no reason to name the machine otherwise";
}

// Without SMBIOS tables (many virtual machines and containers, ARM boards) the report still
// names the machine: the device signature's UUID, and a serial wherever one is kept.
TEST(HwIdInfo, WithoutTablesTheDeviceUuidsSourcesAndASerialWhereverKept) {
  // Cases without a firmware UUID expect this machine id, upper-cased and with hyphens.
  const base::testing::TempFolder registry("orra-facts");
  registry.Write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  // Points the registry root at the temporary folder, from which the expected machine id is read.
  platform::ScopedSystemPathsForTesting paths({.registry_root = registry.path()});
  const struct {
    const char* machine;
    std::optional<std::string> product_uuid, product_serial, device_tree_serial;
    const char* sn;
    const char* uuid;
    std::string_view sn_source, uuid_source;
  } cases[] = {
      {"a VM whose kernel kept the DMI copy", "9a8b7c6d-0000-1111-2222-333344445555", "VMW-42",
       std::nullopt, "VMW-42", "9A8B7C6D-0000-1111-2222-333344445555", kSourceDmiId, kSourceDmiId},
      {"an ARM board", std::nullopt, std::nullopt, "10000000a1b2c3d4", "10000000a1b2c3d4",
       "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4", kSourceDeviceTree, kSourceMachineId},
      {"a container", std::nullopt, std::nullopt, std::nullopt, "",
       "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4", "", kSourceMachineId},
      {"an empty product_serial", "9a8b7c6d-0000-1111-2222-333344445555", "", "BOARD-1", "BOARD-1",
       "9A8B7C6D-0000-1111-2222-333344445555", kSourceDeviceTree, kSourceDmiId},
  };
  for (const auto& c : cases) {
    // A fresh fake per case has no SMBIOS table set, and the expected sources show that each case
    // takes the fallback path.
    platform::fake::FakeFirmware firmware;
    platform::ScopedFirmwareForTesting scope(firmware);
    // A nullopt leaves a source unset; the last case's empty product_serial is set but empty, so
    // the serial search moves on to the device tree.
    firmware.SetProductUuid(c.product_uuid);
    firmware.SetProductSerial(c.product_serial);
    firmware.SetDeviceTreeSerial(c.device_tree_serial);
    auto info = Manager().HwIdInfo();
    ASSERT_TRUE(info.has_value()) << c.machine << ": " << info.error().Text();
    EXPECT_EQ(info->SN, c.sn) << c.machine;
    EXPECT_EQ(info->Uuid, c.uuid) << c.machine;
    // A container with no serial anywhere expects an empty source as well as an empty serial.
    EXPECT_EQ(info->SNSource, c.sn_source) << c.machine;
    EXPECT_EQ(info->UuidSource, c.uuid_source) << c.machine;
  }

  platform::fake::FakeFirmware unreadable;
  platform::ScopedFirmwareForTesting scope(unreadable);
  unreadable.SetProductUuid("9a8b7c6d-0000-1111-2222-333344445555");
  // A present but unreadable product_serial fails the whole call, and the cause comes back
  // unwrapped.
  unreadable.failures().Fail(platform::fake::FakeFirmware::Op::kProductSerial,
                             base::Error::WithCode(EACCES, "open product_serial: denied"));
  EXPECT_THAT(Manager().HwIdInfo(), HasErrorText("open product_serial: denied"));
}

TEST(IsDiskEncrypted, NoDiskUnderRootIsNotEncryptedButOtherFailuresAreErrors) {
  platform::fake::FakeSystemDisk disk;
  platform::ScopedSystemDiskForTesting scope(disk);
  disk.SetEncrypted(true);
  auto encrypted = Manager().IsDiskEncrypted();
  ASSERT_TRUE(encrypted.has_value());
  EXPECT_TRUE(*encrypted);

  using Op = platform::fake::FakeSystemDisk::Op;
  // The no-block-device error is wrapped here to show that Is still matches through the wrapping.
  disk.failures().Fail(Op::kIsRootEncrypted,
                       base::Wrapf(platform::ErrNoBlockDevice(), "no block device holds '/'"));
  encrypted = Manager().IsDiskEncrypted();
  ASSERT_TRUE(encrypted.has_value()) << "a machine without a disk under / has no encryption";
  EXPECT_FALSE(*encrypted);

  // Any other failure is returned as it is.
  disk.failures().Fail(Op::kIsRootEncrypted, base::Error::New("too many block device layers"));
  EXPECT_THAT(Manager().IsDiskEncrypted(), HasErrorText("too many block device layers"));
}

}  // namespace
}  // namespace orra::device
