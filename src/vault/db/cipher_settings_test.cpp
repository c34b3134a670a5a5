#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"
#include "vault/db/sqlite.h"

namespace orra::vault::db {
namespace {

using ::orra::base::testing::IsOk;

base::Error Exec(const std::shared_ptr<Connection>& db, const std::string& sql) {
  auto session = db->Lock();
  if (!session) return session.error();
  return session->ExecScript(sql);
}

// The engine's defaults for new connections, for the life of the process: what a newer
// SQLCipher brings after a distribution upgrade.
void SetEngineDefaults(int page_size, int kdf_iter) {
  auto scratch = Connection::Open(":memory:");
  ASSERT_TRUE(scratch) << scratch.error().Text();
  ASSERT_THAT(
      Exec(*scratch, "PRAGMA cipher_default_page_size = " + std::to_string(page_size) +
                         "; PRAGMA cipher_default_kdf_iter = " + std::to_string(kdf_iter) + ";"),
      IsOk());
}

// A keyed file written here opens again when the engine's defaults are no longer the ones it
// was written with: the settings are pinned, not inherited.
TEST(CipherSettings, KeyedFileOpensUnderAnotherEnginesDefaults) {
  core::testing::TempDataFolder folder;
  const std::string keyed = folder.File("verifier.db") + "?_key=r-key-passphrase";
  {
    auto db = Connection::Open(keyed);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_THAT(Exec(*db, "CREATE TABLE users(name TEXT); INSERT INTO users VALUES ('alice');"),
                IsOk());
  }
  SetEngineDefaults(4096, 256000);
  auto reopened = Connection::Open(keyed);
  base::Error read = reopened ? Exec(*reopened, "SELECT count(*) FROM users;") : reopened.error();
  SetEngineDefaults(1024, 64000);
  EXPECT_THAT(read, IsOk());

  // And a file written under the other defaults by this agent opens under the old ones.
  const std::string other = folder.File("other.db") + "?_key=r-key-passphrase";
  SetEngineDefaults(4096, 256000);
  {
    auto db = Connection::Open(other);
    base::Error wrote =
        db ? Exec(*db, "CREATE TABLE users(name TEXT); INSERT INTO users VALUES ('bob');")
           : db.error();
    SetEngineDefaults(1024, 64000);
    ASSERT_THAT(wrote, IsOk());
  }
  auto again = Connection::Open(other);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(Exec(*again, "SELECT count(*) FROM users;"), IsOk());
}

}  // namespace
}  // namespace orra::vault::db
