/*
 * Tests the device-key configuration migrations by running the whole migration chain over a
 * temporary data folder. Starting from config_version 1 or 2, a migration should reach 4 with key2
 * renamed to k2, private.key sealed under that key and file_protection set. A rerun after a
 * partial run must not seal the key twice. A failing step must leave config_version as it was, and
 * version 4 must be left alone.
 */
#include "vault/config_migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/error_matchers.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "vault/crypto.h"
#include "vault/keys.h"

namespace orra::vault {
namespace {

using ::orra::base::testing::IsOk;

class ConfigMigrationsTest : public ::testing::Test {
 protected:
  // Builds a fresh ConfigUpdater holding only the key steps and runs it from whatever
  // config_version the folder holds.
  base::Error Migrate() {
    core::ConfigUpdater updater;
    InstallKeySteps(updater);
    return core::Update(updater);
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(data_.File(name)); }

  core::testing::TempDataFolder data_;
  const std::string old_key_ = std::string(16, '\x3c');
  const std::string private_text_ = "MIIEowIBAAKCAQEAprivatekeybase64==";
};

TEST_F(ConfigMigrationsTest, OlderLayoutsReachVersionFour) {
  for (const char* from : {"1", "2"}) {
    SCOPED_TRACE(from);
    core::testing::TempDataFolder data;
    data.Write("config_version", from);
    data.Write("key2", old_key_);
    data.Write("private.key", private_text_);
    // The test expects a plain "data" directory to give file_protection "agent".
    std::filesystem::create_directory(data.File("data"));

    ASSERT_THAT(Migrate(), IsOk());
    EXPECT_EQ(data.Read("config_version"), "4");
    EXPECT_FALSE(std::filesystem::exists(data.File("key2")));
    EXPECT_EQ(data.Read("k2"), old_key_);
    const std::string sealed = data.Read("private.key");
    // The sealed file is the nonce, the ciphertext of the same length and the tag, and it decrypts
    // with the key that now sits in k2.
    EXPECT_EQ(sealed.size(), kNonceSize + private_text_.size() + kTagSize);
    EXPECT_EQ(*Decrypt(sealed, old_key_), private_text_);
    EXPECT_EQ(data.Read("file_protection"), "agent");
  }
}

// k2 is already renamed and private.key already sealed, so renameKey2 takes the missing key2 as
// done and Updater_2_3 sees that the key opens and skips resealing.
TEST_F(ConfigMigrationsTest, RetryAfterAPartialRunDoesNotSealTwice) {
  data_.Write("config_version", "2");
  data_.Write("k2", old_key_);
  data_.Write("private.key", *Encrypt(private_text_, old_key_));
  std::filesystem::create_directory(data_.File("data"));

  ASSERT_THAT(Migrate(), IsOk());
  EXPECT_EQ(data_.Read("config_version"), "4");
  EXPECT_EQ(*GetPrivateKey(), private_text_);
}

TEST_F(ConfigMigrationsTest, FailingStepLeavesTheVersion) {
  struct Case {
    const char* name;
    const char* version;
    bool key2, private_key, data_folder;
  };
  const Case cases[] = {
      {"no device key file", "2", false, true, true},
      {"no private key", "2", true, false, true},
      {"no data folder", "3", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TempDataFolder data;
    data.Write("config_version", c.version);
    if (c.key2) data.Write("key2", old_key_);
    if (c.private_key) data.Write("private.key", private_text_);
    if (c.data_folder) std::filesystem::create_directory(data.File("data"));
    base::Error err = Migrate();
    EXPECT_TRUE(err.Is(core::ErrUpdateEdgeFailed())) << err.Text();
    EXPECT_EQ(data.Read("config_version"), c.version);
  }
}

// At version 4 no step runs: key2 keeps its name, private.key stays unsealed and no
// file_protection is written.
TEST_F(ConfigMigrationsTest, VersionFourIsLeftAlone) {
  data_.Write("config_version", "4");
  data_.Write("key2", old_key_);
  data_.Write("private.key", private_text_);
  ASSERT_THAT(Migrate(), IsOk());
  EXPECT_EQ(data_.Read("key2"), old_key_);
  EXPECT_EQ(data_.Read("private.key"), private_text_);
  EXPECT_FALSE(Exists("k2"));
  EXPECT_FALSE(Exists("file_protection"));
}

}  // namespace
}  // namespace orra::vault
