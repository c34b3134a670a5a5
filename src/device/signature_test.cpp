/*
 * Tests the device signature on a fake machine: fake firmware tables, fake network interfaces and
 * a fake system disk, with a throw-away data folder and a registry root redirected into it. The
 * tests check collection, the order in which firmware UUID sources are tried, UUID derivation
 * under a custom prefix, the JSON and text forms, intersection, the score rules, and whether
 * checkDeviceSignature saves or keeps the file. The fixture's default machine encodes exactly to
 * kThisMachine, so saving that text describes a start on the same machine. Every
 * checkDeviceSignature call fills collected_.
 */
#include "device/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"
#include "platform/block_device.h"
#include "platform/system_paths.h"
#include "platform/testing/fake_device_hardware.h"

namespace orra::device {
namespace {

using ::orra::base::testing::HasErrorText;
using ::orra::base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::optional<std::vector<std::string>>;

// The text form of kStoredUuid as it is read from the fixture's 2.8 table, in lower case. It is
// the device UUID of every signature of the default machine.
constexpr char kFirmwareUuid[] = "4c4c4544-0042-3510-8052-b4c04f4e4e32";

// A raw SMBIOS 2.8 table whose Type 1 carries `uuid` (16 bytes).
std::string SmbiosWithUuid(const std::string& uuid) {
  // A Type 1 structure with a 27-byte formatted area. Its byte 7, the serial string number, is 0,
  // so the table gives no serial. The 8 leading bytes plus the 16 UUID bytes make 24, and resize
  // pads the area to 27.
  std::string table = {1, 27, 1, 0, 0, 0, 0, 0};
  table += uuid;
  table.resize(27, '\0');
  // Two NULs right after the formatted area form an empty string set.
  table += std::string(2, '\0');
  // A header for SMBIOS 2.8: major 2 at offset 1, minor 8 at offset 2. The length is written into
  // its low byte only, which is enough here because the table is 27 + 2 = 29 bytes.
  std::string raw = {0, 2, 8, 0, static_cast<char>(table.size()), 0, 0, 0};
  return raw + table;
}

// 4c4c4544-0042-3510-8052-b4c04f4e4e32 as SMBIOS 2.6+ stores it.
const std::string kStoredUuid("\x44\x45\x4c\x4c\x42\x00\x10\x35\x80\x52\xb4\xc0\x4f\x4e\x4e\x32",
                              16);

// Every test interface gets the same two flags; only the index, the name and the hardware address
// differ.
platform::NetworkInterface Iface(int index, std::string name, std::string hw) {
  return platform::NetworkInterface{index, std::move(name), true, false, std::move(hw)};
}

// A machine made of fakes and a throw-away data folder and registry.
class SignatureTest : public ::testing::Test {
 protected:
  SignatureTest() {
    // By default the firmware UUID comes from the SMBIOS source and reads as kFirmwareUuid.
    hw_.firmware.SetSmbiosTable(SmbiosWithUuid(kStoredUuid));
    // Loopback's all-zero address is left out of the signature, so the MAC list is eth0's address
    // then wlan0's, in index order. eth0's address contains NUL bytes and therefore needs an
    // explicit length.
    hw_.net.SetInterfaces({{Iface(1, "lo", std::string(6, '\0')), {}},
                           {Iface(2, "eth0", std::string("\x02\xFC\x00\x00\x00\x01", 6)), {}},
                           {Iface(3, "wlan0", "\xA4\xBB\x6D\x10\x20\x30"), {}}});
    // The registry root lives inside the data folder, so it is removed along with it.
    registry_ = folder_.root() + "/etc";
    std::filesystem::create_directories(registry_);
    // paths_ is optional so it can be built here, once registry_ is known. It is declared after
    // folder_, so it is destroyed first and the paths are restored before the folder goes.
    paths_.emplace(platform::SystemPaths{.registry_root = registry_});
  }

  // With a prefix set, collection derives the device UUID from the firmware UUID.
  // CustomPrefixDerivesTheDeviceUuid and PrefixChangeAloneCountsAsChanged rely on this.
  void SetPrefix(const std::string& prefix) {
    const std::string key = registry_ + "/Kavolane/OrraIdentityAgentCustom";
    std::filesystem::create_directories(key);
    std::ofstream(key + "/CustomUUIDPrefix") << prefix;
  }
  // Written without hyphens and with a trailing newline. FirmwareUuidSources expects it back as
  // 3d1219c7-c4c5-404a-aa1f-6d2a48adfda4, so the reader drops the newline and inserts the hyphens.
  void SetMachineId(const std::string& id) {
    std::ofstream(registry_ + "/machine-id") << id << "\n";
  }
  // Overwrites any earlier saved signature, so a loop can set a fresh saved state for each case.
  void Save(const std::string& json) { folder_.Write("device_signature", json); }

  core::testing::TempDataFolder folder_;
  platform::fake::FakeDeviceHardware hw_;
  std::string registry_;
  std::optional<platform::ScopedSystemPathsForTesting> paths_;
  // Tests reuse this one object across several checkDeviceSignature calls.
  DeviceSignature collected_;
};

// The default machine in compact JSON, in field order, with the loopback address left out.
const char kThisMachine[] =
    R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4e32","disk_uuids":["S3EVNX0M123456"],)"
    R"("mac_addrs":["02:fc:00:00:00:01","a4:bb:6d:10:20:30"]})";

TEST_F(SignatureTest, CollectsFirmwareUuidDiskSerialAndMacsInInterfaceOrder) {
  DeviceSignature s;
  // The fake system disk reports S3EVNX0M123456, which gives the single disk entry.
  ASSERT_THAT(CollectDeviceSignature(s), IsOk());
  EXPECT_EQ(base::json::Encode(s), kThisMachine) << "all-zero loopback address left out";
}

// The machine id is set once here and is reached only in the cases where neither SMBIOS nor
// product_uuid gives a usable UUID.
TEST_F(SignatureTest, FirmwareUuidSources) {
  SetMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4");
  struct Case {
    const char* name;
    std::optional<std::string> smbios;
    std::optional<std::string> product_uuid;
    std::string want;
    std::string_view source;
  };
  // SMBIOS wins when both firmware sources exist. Without tables, product_uuid is lower-cased.
  // All-zero SMBIOS bytes read as "Not present", and the all-zero product_uuid is passed over as
  // well, so the machine id is used, formatted 8-4-4-4-12.
  const std::vector<Case> cases = {
      {"SMBIOS first", SmbiosWithUuid(kStoredUuid), "11111111-2222-3333-4444-555555555555",
       kFirmwareUuid, kSourceSmbios},
      {"product_uuid without tables, lower-cased", std::nullopt,
       "9A8B7C6D-0000-1111-2222-333344445555", "9a8b7c6d-0000-1111-2222-333344445555",
       kSourceDmiId},
      {"a Not present UUID is no UUID", SmbiosWithUuid(std::string(16, '\0')),
       "00000000-0000-0000-0000-000000000000", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4",
       kSourceMachineId},
      {"no firmware at all: the machine id", std::nullopt, std::nullopt,
       "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", kSourceMachineId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt makes the fake report no such source at all; this differs from a table that exists
    // but cannot be read.
    hw_.firmware.SetSmbiosTable(c.smbios);
    hw_.firmware.SetProductUuid(c.product_uuid);
    auto uuid = GetBiosUuid();
    ASSERT_TRUE(uuid.has_value()) << uuid.error().Text();
    EXPECT_EQ(uuid->uuid, c.want);
    EXPECT_EQ(uuid->source, c.source);
  }
}

TEST_F(SignatureTest, UnreadableFirmwareIsAnErrorNotAnotherIdentity) {
  SetMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4");
  // The machine id is available here, yet the read failure must come back as the error instead of
  // leading to a fallback source.
  hw_.firmware.failures().Fail(platform::fake::FakeFirmware::Op::kSmbiosTable,
                               base::Error::WithCode(EACCES, "open DMI: Permission denied"));
  EXPECT_THAT(GetBiosUuid(), HasErrorText("open DMI: Permission denied"));
}

TEST(DeriveBiosUuid, KnownAnswers) {
  // FNV-1 128 of prefix + "--" + UUID, computed independently with Python's integers.
  EXPECT_EQ(DeriveBiosUuid("acme", kFirmwareUuid), "7f310162-6b0d-3cf2-c1bd-f6c498ff0334");
  EXPECT_EQ(DeriveBiosUuid("", "x"), "a68bb324-738b-5822-836d-bc78c6fdf9b1");
}

// The derived value equals DeriveBiosUuid("acme", kFirmwareUuid) from KnownAnswers. So the prefix
// is read from the registry and applied to the SMBIOS UUID.
TEST_F(SignatureTest, CustomPrefixDerivesTheDeviceUuid) {
  SetPrefix("acme");
  DeviceSignature s;
  ASSERT_THAT(CollectDeviceSignature(s), IsOk());
  EXPECT_EQ(s.BiosUuid, "7f310162-6b0d-3cf2-c1bd-f6c498ff0334");
}

TEST_F(SignatureTest, CollectKeepsWhatItGotBeforeAFailure) {
  // The disk is read after the UUID and before the interfaces, so a disk failure leaves both lists
  // nullopt.
  hw_.disk.failures().Fail(platform::fake::FakeSystemDisk::Op::kSystemDiskIdentity,
                           base::Error::New("no block device holds '/'"));
  DeviceSignature s;
  EXPECT_THAT(CollectDeviceSignature(s), HasErrorText("no block device holds '/'"));
  EXPECT_EQ(s, (DeviceSignature{kFirmwareUuid, std::nullopt, std::nullopt}));

  hw_.disk.failures().Clear(platform::fake::FakeSystemDisk::Op::kSystemDiskIdentity);
  // With the disk working again and interface listing failing, only the MAC list is missing.
  hw_.net.failures().Fail(platform::fake::FakeNetworkInterfaces::Op::kList,
                          base::Error::New("getifaddrs: no memory"));
  EXPECT_THAT(CollectDeviceSignature(s), HasErrorText("getifaddrs: no memory"));
  EXPECT_EQ(s, (DeviceSignature{kFirmwareUuid, Strings{{"S3EVNX0M123456"}}, std::nullopt}));
}

// A machine where nothing names the disk (overlay or RAM disk root) still starts, and is
// recognised by its UUID and MAC addresses.
TEST_F(SignatureTest, MachineWithoutADiskNameKeepsItsIdentityByUuidAndMacs) {
  // ErrNoDiskIdentity, even when wrapped, means nothing names the disk. Collection then succeeds
  // with an empty disk list, which encodes as [] rather than null.
  hw_.disk.failures().Fail(
      platform::fake::FakeSystemDisk::Op::kSystemDiskIdentity,
      base::Wrapf(platform::ErrNoDiskIdentity(), "'/' (overlay overlay) has no serial number"));
  DeviceSignature s;
  ASSERT_THAT(CollectDeviceSignature(s), IsOk());
  EXPECT_EQ(base::json::Encode(s),
            R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4e32","disk_uuids":[],)"
            R"("mac_addrs":["02:fc:00:00:00:01","a4:bb:6d:10:20:30"]})");

  // All saved cases carry the same UUID, worth 50. The first shares one MAC (75, unchanged).
  // kThisMachine's disk finds no match in the empty list, but its MACs match (75). The third
  // shares no MAC (50, changed).
  const struct {
    const char* saved;
    bool changed;
  } cases[] = {
      {R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4e32","disk_uuids":[],)"
       R"("mac_addrs":["a4:bb:6d:10:20:30"]})",
       false},
      {kThisMachine, false},
      {R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4e32","disk_uuids":[],)"
       R"("mac_addrs":["de:ad:be:ef:00:01"]})",
       true},
  };
  for (const auto& c : cases) {
    Save(c.saved);
    auto changed = checkDeviceSignature(collected_, FirstStart::kNo);
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    EXPECT_EQ(*changed, c.changed) << c.saved;
  }
}

// An absent list encodes as null. On decode, the unknown "extra" key is ignored, a missing
// bios_uuid stays empty and a missing disk_uuids stays nullopt.
TEST(DeviceSignatureJson, CompactWithNullForAbsentListsAndTolerantOnRead) {
  EXPECT_EQ(base::json::Encode(DeviceSignature{"u", std::nullopt, Strings{{"a", "b"}}}),
            R"({"bios_uuid":"u","disk_uuids":null,"mac_addrs":["a","b"]})");
  auto read = base::json::Decode<DeviceSignature>(R"({"mac_addrs":["x"],"extra":1})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (DeviceSignature{"", std::nullopt, Strings{{"x"}}}));
  EXPECT_EQ(SignatureText(DeviceSignature{"u", std::nullopt, Strings{{"a", "b"}}}), "{u [] [a b]}");
}

TEST(Intersection, KeepsAOrderAndCountsDuplicatesOnce) {
  // "c" occurs twice in a but appears once in the result; "b" is not in b, so it is dropped.
  EXPECT_THAT(intersection(Strings{{"c", "a", "c", "b"}}, Strings{{"a", "c"}}),
              ElementsAre("c", "a"));
  EXPECT_TRUE(intersection(std::nullopt, Strings{{"a"}}).empty());
  EXPECT_TRUE(intersection(Strings{{"AA:BB"}}, Strings{{"aa:bb"}}).empty()) << "case-sensitive";
}

TEST(CompareSignature, ScoreTable) {
  // "aa:aa" appears twice. The all-equal case still scores 100, so a MAC in common adds 25 at
  // most.
  const DeviceSignature old{"uuid-1", Strings{{"disk-1"}}, Strings{{"aa:aa", "bb:bb", "aa:aa"}}};
  struct Case {
    const char* name;
    DeviceSignature now;
    bool changed;
  };
  // Worked scores: 50 (UUID) + 25 (disk) + 25 (MAC) = 100. Replacing the MACs leaves 75, which is
  // unchanged. 50 alone counts as changed, because the threshold is 50 or less. The UUID
  // comparison is exact, so "UUID-1" loses its 50.
  const std::vector<Case> cases = {
      {"all equal: 100", old, false},
      {"MACs replaced, same disk: 75", {"uuid-1", Strings{{"disk-1"}}, Strings{{"cc:cc"}}}, false},
      {"new disk, one old MAC left: 75",
       {"uuid-1", Strings{{"disk-2"}}, Strings{{"bb:bb"}}},
       false},
      {"new disk, no old MAC: 50", {"uuid-1", Strings{{"disk-2"}}, Strings{{"cc:cc"}}}, true},
      {"other UUID, same disk and MACs: 50", {"uuid-2", old.DiskUuids, old.MacAddrs}, true},
      {"other UUID, one in common: 25", {"uuid-2", Strings{{"disk-1"}}, std::nullopt}, true},
      {"UUID differs only in case", {"UUID-1", old.DiskUuids, old.MacAddrs}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareSignature(old, c.now), c.changed) << c.name;
  }
  // A saved signature without MAC addresses and with another disk: only the UUID scores.
  EXPECT_TRUE(CompareSignature({"uuid-1", Strings{{"disk-1"}}, std::nullopt},
                               {"uuid-1", Strings{{"disk-2"}}, Strings{{"aa:aa"}}}));
}

TEST_F(SignatureTest, CheckWithoutSavedFileFailsAndWritesNothing) {
  // Without FirstStart::kYes a missing file is an error and nothing is written. Collection has
  // already run, though, so collected_ still holds the UUID.
  auto changed = checkDeviceSignature(collected_, FirstStart::kNo);
  EXPECT_FALSE(changed.has_value());
  EXPECT_FALSE(std::filesystem::exists(folder_.File("device_signature")));
  EXPECT_EQ(collected_.BiosUuid, kFirmwareUuid) << "kept although the check failed";
}

// An image installed on one machine and first started on another: the signature is the
// second machine's, and that start is no change.
TEST_F(SignatureTest, FirstStartTakesTheSignatureOnlyWhenNoneIsSaved) {
  // With no file at the first start, the collected signature is saved as it is and counts as
  // unchanged.
  auto changed = checkDeviceSignature(collected_, FirstStart::kYes);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(folder_.Read("device_signature"), kThisMachine);

  // A saved signature is compared at the first start too: a copied data folder is a clone.
  const std::string other = R"({"bios_uuid":"other","disk_uuids":["x"],"mac_addrs":null})";
  Save(other);
  // A saved file is compared at the first start just as at any other start. The "other" UUID, disk
  // "x" and null MACs share nothing with this machine, so the score is 0.
  changed = checkDeviceSignature(collected_, FirstStart::kYes);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_TRUE(*changed);

  // A machine whose signature cannot be taken saves none.
  std::filesystem::remove(folder_.File("device_signature"));
  // With no file and a failed collection, the first start fails and saves nothing.
  hw_.disk.failures().Fail(platform::fake::FakeSystemDisk::Op::kSystemDiskIdentity,
                           base::Error::New("the system disk vda cannot be read"));
  EXPECT_FALSE(checkDeviceSignature(collected_, FirstStart::kYes).has_value());
  EXPECT_FALSE(std::filesystem::exists(folder_.File("device_signature")));
}

TEST_F(SignatureTest, CheckSavesTheNewSignatureWhetherChangedOrNot) {
  struct Case {
    const char* name;
    std::string saved;
    bool changed;
  };
  // Scores: the same UUID and disk give 75 (unchanged); the same UUID alone gives 50 (changed);
  // the same disk alone gives 25, since the missing mac_addrs reads as nullopt (changed). Each
  // case ends with the file rewritten to this machine's signature.
  const std::vector<Case> cases = {
      {"same machine, other MACs",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4e32","disk_uuids":["S3EVNX0M123456"],)"
       R"("mac_addrs":["de:ad:be:ef:00:01"]})",
       false},
      {"null MACs and another disk",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4e32","disk_uuids":["OTHER"],)"
       R"("mac_addrs":null})",
       true},
      {"another machine's UUID", R"({"bios_uuid":"other","disk_uuids":["S3EVNX0M123456"]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Save(c.saved);
    auto changed = checkDeviceSignature(collected_, FirstStart::kNo);
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(folder_.Read("device_signature"), kThisMachine);
  }
}

TEST_F(SignatureTest, PrefixChangeAloneCountsAsChanged) {
  Save(kThisMachine);
  // The prefix changes the device UUID, so the saved UUID no longer matches. Disk and MACs give
  // 50, which counts as changed, and the derived UUID is what gets saved.
  SetPrefix("acme");
  auto changed = checkDeviceSignature(collected_, FirstStart::kNo);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_THAT(folder_.Read("device_signature"), HasSubstr("7f310162-6b0d-3cf2-c1bd-f6c498ff0334"));
}

TEST_F(SignatureTest, CheckFailureLeavesTheFileAsItWas) {
  const std::string saved = R"({"bios_uuid":"x","disk_uuids":null,"mac_addrs":null})";
  Save(saved);
  // A disk failure returns the disk's error and leaves the saved file untouched.
  hw_.disk.failures().Fail(platform::fake::FakeSystemDisk::Op::kSystemDiskIdentity,
                           base::Error::New("the system disk vda reports no serial number"));
  EXPECT_THAT(checkDeviceSignature(collected_, FirstStart::kNo),
              HasErrorText("the system disk vda reports no serial number"));
  EXPECT_EQ(folder_.Read("device_signature"), saved);

  hw_.disk.failures().Clear(platform::fake::FakeSystemDisk::Op::kSystemDiskIdentity);
  // Once the disk failure is cleared, an unparsable saved file also fails the check and is not
  // overwritten.
  Save("{not json");
  EXPECT_FALSE(checkDeviceSignature(collected_, FirstStart::kNo).has_value());
  EXPECT_EQ(folder_.Read("device_signature"), "{not json");
}

}  // namespace
}  // namespace orra::device
