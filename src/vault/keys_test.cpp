/*
 * Tests the key chain in a temporary data folder with a redirected registry root and a fake system
 * volume installed for each test. They cover the device key coming from k2 or from derivation,
 * affix settings being ignored, and volume failures being passed through. They also check
 * private.key sealing and its file mode, master-key delivery and unsealing, and the
 * encryption-attribute query.
 */
#include "vault/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"
#include "crypto/encoding.h"
#include "platform/system_paths.h"
#include "platform/testing/fake_system_volume.h"
#include "vault/crypto.h"

namespace orra::vault {
namespace {

using ::orra::base::testing::IsOk;

using ::orra::base::testing::IsError;
using ::testing::StartsWith;

// Writes two lowercase hex digits per byte, so a 16-byte MD5 becomes the 32-character strings
// compared below.
std::string toHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

using Op = platform::fake::FakeSystemVolume::Op;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the registry root inside the temporary folder, so settings written by WriteSetting
    // never leave it.
    registry_ = data_.root() + "/registry";
    paths_.emplace(platform::SystemPaths{.registry_root = registry_});
  }
  void TearDown() override { paths_.reset(); }
  void WriteSetting(const std::string& name, const std::string& value) {
    // Climbs two levels from the data folder to reach the registry root set in SetUp.
    data_.Write("../../registry/Kavolane/OrraIdentityAgentCustom/" + name, value);
  }

  core::testing::TempDataFolder data_;
  std::string registry_;
  std::optional<platform::ScopedSystemPathsForTesting> paths_;
  platform::fake::FakeSystemVolume volume_;
  // Declared after volume_, so the fake exists before it is installed and outlives the scope,
  // since members are destroyed in reverse order.
  platform::ScopedSystemVolumeForTesting volume_scope_{volume_};
};

TEST_F(KeysTest, DeviceKeyFollowsK2AppearingAndDisappearing) {
  // MD5 of "Kavolane-Orra-Device-K2:" + GUID + ":OrraK2v1".
  const std::string derived = "1f2df398c1e92de5d29a3670f2220c01";
  auto key = GetKey2();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(toHex(*key), derived);

  // The length argument keeps the leading NUL, giving 19 bytes; GetKey2 must return them verbatim
  // despite the odd size.
  const std::string k2("\x00\x01\x02 any bytes at all", 19);
  data_.Write("k2", k2);
  EXPECT_EQ(*GetKey2(), k2);

  // Removing k2 brings back the derived key, which shows nothing was cached from the earlier
  // calls.
  std::filesystem::remove(data_.File("k2"));
  EXPECT_EQ(toHex(*GetKey2()), derived);
}

TEST_F(KeysTest, DerivedKeyIgnoresAnyAffixSetting) {
  // The affixes are built in: old settings of that name, well formed or not, change nothing.
  const std::string derived = "1f2df398c1e92de5d29a3670f2220c01";
  // These settings' lengths differ from the built-in affixes; the key must still match the derived
  // value.
  WriteSetting("Key2Prefix", "ABCDEFGHIJKLMNOPQRSTUVWX");
  WriteSetting("Key2Suffix", "12345678");
  auto key = GetKey2();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(toHex(*key), derived);
}

TEST_F(KeysTest, VolumeFailureIsReturned) {
  const base::Error gone = base::Error::New("cannot find system volume '/'");
  // The fake returns this error for the UUID request, and GetKey2 must pass it on unchanged.
  volume_.failures().Fail(Op::kGetSystemVolumeUuid, gone);
  EXPECT_THAT(GetKey2(), IsError(gone));
}

// The volume is asked at each use: an instance put in place later is the one the key derives from.
TEST_F(KeysTest, DeviceKeyFollowsTheVolumeInPlaceAtEachUse) {
  platform::fake::FakeSystemVolume other("6d1f0c2b-8e4a-4b3c-9d2e-7f8a9b0c1d2e");
  // This scope replaces the fixture's fake until the test ends.
  platform::ScopedSystemVolumeForTesting scope(other);
  auto key = GetKey2();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, *DeriveKey2("6d1f0c2b-8e4a-4b3c-9d2e-7f8a9b0c1d2e"));
}

TEST_F(KeysTest, PrivateKeyIsSealedWithTheDeviceKey) {
  const std::string k2(16, '\x07');
  data_.Write("k2", k2);
  const std::string text = "TUlJRXBBSUJBQUtDQVFFQTJ4";
  ASSERT_THAT(SetPrivateKey(text), IsOk());

  const std::string sealed = data_.Read("private.key");
  // The 24-byte text grows by exactly the nonce and tag sizes, so sealing adds no padding.
  EXPECT_EQ(sealed.size(), kNonceSize + text.size() + kTagSize);
  EXPECT_EQ(*Decrypt(sealed, k2), text);
  struct stat st {};
  ASSERT_EQ(stat(data_.File("private.key").c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(*GetPrivateKey(), text);

  // A different k2 must make unsealing fail instead of returning garbage.
  data_.Write("k2", std::string(16, '\x08'));
  auto wrong = GetPrivateKey();
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), StartsWith("Failed to decrypt ("));
}

TEST_F(KeysTest, MasterKeyUnsealsSecretsAndSurvivesABadDelivery) {
  const std::string k2(32, '\x42');
  data_.Write("k2", k2);
  const std::string master(32, '\x6d');
  const std::string delivered = crypto::Base64Encode(*Encrypt(master, k2));
  const std::string sealed_r = *Encrypt("the r key", master);

  Protector held;
  // An empty Protector passes a zero-length key, hence the exact key-size error.
  auto none = MasterDecrypt(held, sealed_r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Failed to new cipher (invalid key size 0)");

  ASSERT_THAT(DecryptMasterKey(held, delivered), IsOk());
  EXPECT_FALSE(held.IsEmpty());
  auto r = MasterDecrypt(held, sealed_r);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*(*r)->NewString(), "the r key");

  // One delivery is not valid Base64 and the next is sealed with the wrong key; the check after
  // them shows the master held earlier survives both.
  EXPECT_THAT(DecryptMasterKey(held, "not base64!").Text(), StartsWith("illegal base64 data"));
  EXPECT_THAT(
      DecryptMasterKey(held, crypto::Base64Encode(*Encrypt(master, std::string(32, 'x')))).Text(),
      StartsWith("Failed to decrypt ("));
  auto still = MasterDecrypt(held, sealed_r);
  ASSERT_TRUE(still) << "a failed delivery leaves the earlier master key in place";
  EXPECT_EQ(*(*still)->NewString(), "the r key");

  auto tampered = sealed_r;
  // Per the size check above, the last byte lies in the tag, so flipping it must fail
  // authentication.
  tampered.back() ^= 1;
  EXPECT_THAT(MasterDecrypt(held, tampered).error().Text(), StartsWith("Failed to decrypt ("));
}

TEST_F(KeysTest, IsEncryptedReportsThePlainFolderAndFailsOnAMissingOne) {
  auto plain = IsEncrypted(data_.path());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_FALSE(*plain);
  // A Result for a missing path converts to false because it holds an error.
  EXPECT_FALSE(IsEncrypted(data_.File("missing")));
}

}  // namespace
}  // namespace orra::vault
