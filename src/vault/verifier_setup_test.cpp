/*
 * Runs initializeVerifierDb against real databases in one temporary folder shared by the whole
 * suite. The suite unseals a master key once and seeds the random database with a 'device' row
 * whose r key is sealed by that master key. The verifier slot is emptied before each test. The
 * tests cover a healthy open, the rebuild of a corrupt file, and a missing key row, where the file
 * is left alone.
 */
#include "vault/verifier_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"
#include "crypto/encoding.h"
#include "log/testing/log_sink.h"
#include "vault/crypto.h"
#include "vault/db/activity_db.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/keys.h"

namespace orra::vault {
namespace {

using ::orra::base::testing::IsOk;
using ::orra::log::testing::ScopedLogSink;

using ::testing::HasSubstr;

// The process-wide databases stay open for the life of the process, so the whole suite
// shares one data folder.
class SharedDatabasesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new core::testing::TempDataFolder;
    std::filesystem::create_directories(folder_->File("data"));
    const std::string k2(32, '\x42');
    folder_->Write("k2", k2);
    // The k2 bytes are written to the folder so that DecryptMasterKey can unseal the base64
    // ciphertext of kMaster made with them.
    ASSERT_THAT(DecryptMasterKey(master(), crypto::Base64Encode(*Encrypt(kMaster, k2))), IsOk());
    ASSERT_THAT(random().Init(), IsOk());
    AddKeyRow();
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static void AddKeyRow() {
    ASSERT_THAT(random().TxExec([](db::Tx& tx) {
      auto stmt = tx.Prepare(
          "REPLACE INTO random (userid, value, type, algo) VALUES ('device', ?, 1, 'aes')");
      // The r key, 32 bytes of 0x07, is sealed with kMaster so that the master protector can open
      // it.
      return stmt ? stmt->Exec(db::Blob{*Encrypt(std::string(32, '\x07'), kMaster)}) : stmt.error();
    }),
                IsOk());
  }

  void SetUp() override { verifier().Destroy().IgnoreError(); }  // a fresh folder has none

  std::string VerifierPath() const { return folder_->File("data/verifier.db"); }
  // 8192 bytes of 'x' are not a database file, so opening it fails and forces the rebuild path.
  void Corrupt() const { folder_->Write("data/verifier.db", std::string(8192, 'x')); }

  // Function-local statics give one instance per process, matching databases that stay open for
  // the life of the process.
  static Protector& master() {
    static Protector instance;
    return instance;
  }
  static db::randomDb& random() {
    static db::randomDb instance;
    return instance;
  }
  static db::VerifierDbSlot& verifier() {
    static db::VerifierDbSlot instance;
    return instance;
  }
  static db::activityDb& activity() {
    static db::activityDb instance;
    return instance;
  }

  static inline const std::string kMaster = std::string(32, '\x6d');
  static inline core::testing::TempDataFolder* folder_ = nullptr;
};

TEST_F(SharedDatabasesTest, StartUpOpensRandomAndActivityDatabasesOnce) {
  ASSERT_THAT(random().Init(), IsOk());
  ASSERT_THAT(activity().Init(), IsOk());
  ASSERT_THAT(activity().Init(), IsOk());
  EXPECT_EQ(random().path(), folder_->File("random.db"));
  EXPECT_EQ(activity().path(), folder_->File("activity.db"));
  struct stat st {};
  ASSERT_EQ(stat(folder_->File("random.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(std::filesystem::exists(folder_->File("activity.db")));
}

TEST_F(SharedDatabasesTest, OpensTheVerifierDatabaseKeyedAndRecordsItsVersion) {
  ASSERT_THAT(initializeVerifierDb(master(), random(), verifier()), IsOk());
  // The version file holds 2, the version SetVersion records after migrating.
  EXPECT_EQ(folder_->Read("verifierdb_version"), "2");
  db::VerifierDbUserCtx user;
  user.UserID = "u1";
  user.Username = "alice";
  ASSERT_THAT(verifier().Current()->Insert({user}), IsOk());
  EXPECT_EQ(verifier().Current()->GetByUserID("u1")->Username, "alice");
  // A plain open fails because the file is keyed with the r key.
  EXPECT_FALSE(db::Connection::Open(VerifierPath()));  // not readable without the key
}

TEST_F(SharedDatabasesTest, ACorruptFileIsRebuiltEmpty) {
  Corrupt();
  ScopedLogSink logged;
  base::Error err = initializeVerifierDb(master(), random(), verifier());
  const std::string log = logged.Text();
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_THAT(log, HasSubstr("Unable to init verifier db (file is encrypted or is not a database"));
  EXPECT_THAT(
      log, HasSubstr("initializeVerifierDb failed, remove db file directly and wait to rebuild"));
  EXPECT_THAT(log, HasSubstr("recover verifier db success"));
  auto users = verifier().Current()->ListUsers();
  ASSERT_TRUE(users) << users.error().Text();
  EXPECT_TRUE(users->empty());
}

TEST_F(SharedDatabasesTest, WithoutTheKeyRowTheVerifierDatabaseIsLeftAlone) {
  Corrupt();
  ASSERT_THAT(random().DeleteAllUsers(), IsOk());
  base::Error err = initializeVerifierDb(master(), random(), verifier());
  // The row is restored before the checks so that the tests that follow find it.
  AddKeyRow();
  // RandomKeyByMaster fails first, so the function returns before migrating or touching the file.
  EXPECT_TRUE(err.Is(db::ErrNoRows()));
  EXPECT_EQ(folder_->Read("data/verifier.db"), std::string(8192, 'x'));
}

}  // namespace
}  // namespace orra::vault
