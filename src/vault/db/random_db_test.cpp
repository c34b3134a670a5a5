/*
 * Runs randomDb against a file in a temporary data folder, with a fresh random.db opened in SetUp
 * for each RandomDbTest. The cases cover the stored schema and file mode, the replace rules of
 * InsertUser, lookups by id or name, key-row lookups and deletes, batch rollback, and the errors
 * before Init. Key rows are written directly through TxExec, and the schema is read back from
 * sqlite_master through a second Connection. Expected texts are the engine's stored forms and the
 * exact error messages.
 */
#include "vault/db/random_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"

namespace orra::vault::db {
namespace {

using ::orra::base::testing::IsOk;

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The stored form of the schema: the engine keeps each CREATE text from the table name on.
constexpr std::string_view kUserTableSql = R"(CREATE TABLE user (
    userid     TEXT NOT NULL PRIMARY KEY,
    username   TEXT NOT NULL COLLATE NOCASE UNIQUE,
    fullname   TEXT COLLATE NOCASE,
    pw_dirty   INTEGER NOT NULL,
    hash_type  TEXT NOT NULL,
    hash_meta  TEXT NOT NULL,
    last_login INTEGER DEFAULT 0 NOT NULL
))";
constexpr std::string_view kRandomTableSql = R"(CREATE TABLE random (
    userid TEXT NOT NULL PRIMARY KEY,
    value  BLOB NOT NULL,
    type   INTEGER NOT NULL,
    algo   TEXT NOT NULL
))";

// Members are built in order: data_ must come before path_, which takes its file name from it, and
// db_ stays closed until SetUp.
class RandomDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(db_.InitWithPath(path_), IsOk()); }

  // Writes a key row the way the product's other component does.
  void AddKeyRow(const std::string& user_id, const std::string& value, int type) {
    // The value is bound as a Blob so bytes after a NUL survive.
    ASSERT_THAT(db_.TxExec([&](Tx& tx) {
      auto stmt = tx.Prepare("INSERT INTO random (userid, value, type, algo) VALUES (?,?,?,?)");
      return stmt ? stmt->Exec(user_id, Blob{value}, type, "aes-gcm") : stmt.error();
    }),
                IsOk());
  }

  std::map<std::string, std::string> Schema() {
    std::map<std::string, std::string> out;
    // A separate connection reads sqlite_master, mapping each table and index name to its CREATE
    // text.
    auto s = Connection::Open(path_);
    auto session = (*s)->Lock();
    auto stmt = session->Prepare("SELECT name, sql FROM sqlite_master");
    EXPECT_THAT(stmt->Query(), IsOk());
    while (*stmt->Next()) out[stmt->Text(0)] = stmt->Text(1);
    return out;
  }

  core::testing::TempDataFolder data_;
  std::string path_ = data_.File("random.db");
  randomDb db_;
};

// FullName is always "Full " plus the name, which the full-name lookups rely on.
RandomDbUserCtx User(std::string id, std::string name, int64_t last_login = 0) {
  return RandomDbUserCtx{id, name, "Full " + name, true, "pbkdf2", "{\"i\":1}", last_login};
}

TEST_F(RandomDbTest, CreatesTheSchemaOwnerOnlyAndOpensOnce) {
  const auto schema = Schema();
  EXPECT_EQ(schema.at("user"), kUserTableSql);
  EXPECT_EQ(schema.at("random"), kRandomTableSql);
  EXPECT_EQ(schema.at("user_name_idx"), "CREATE INDEX user_name_idx ON user(username, fullname)");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A second opening, even of another path, changes nothing.
  ASSERT_THAT(db_.InitWithPath(data_.File("other.db")), IsOk());
  // other.db not existing shows the second call returned before creating or opening anything.
  EXPECT_FALSE(std::filesystem::exists(data_.File("other.db")));
  EXPECT_EQ(db_.path(), path_);
}

TEST_F(RandomDbTest, ReplaceKeepsLastLoginAndDropsTheOtherRowOfTheSameName) {
  ASSERT_THAT(db_.InsertUser({User("u1", "alice", 111), User("u2", "bob", 222)}), IsOk());

  RandomDbUserCtx changed = User("u1", "alice2", 999);
  changed.PwDirty = false;
  changed.FullName = "Alice Two";
  // u3 takes bob's name in another letter case: bob's row goes.
  ASSERT_THAT(db_.InsertUser({changed, User("u3", "BOB", 333)}), IsOk());

  auto users = db_.ListUsers();
  ASSERT_TRUE(users) << users.error().Text();
  // The new u1 comes back whole except last_login, which stays 111; u2 is gone and u3 keeps "BOB"
  // as given.
  RandomDbUserCtx kept = changed;
  kept.LastLogin = 111;
  EXPECT_THAT(*users, UnorderedElementsAre(kept, User("u3", "BOB", 333)));
}

TEST_F(RandomDbTest, GetUserByIdOrNameInAnyCase) {
  ASSERT_THAT(db_.InsertUser({User("u1", "Alice")}), IsOk());

  EXPECT_EQ(db_.GetUser("", "").error().Text(), "need to specify userID or username");
  EXPECT_EQ(*db_.GetUser("u1", ""), User("u1", "Alice"));
  EXPECT_EQ(*db_.GetUser("", "aLICE"), User("u1", "Alice"));
  // The id wins over the name.
  EXPECT_TRUE(db_.GetUser("u9", "alice").error() == ErrUserNotFound());
  EXPECT_TRUE(db_.GetUser("", "nobody").error() == ErrUserNotFound());
}

TEST_F(RandomDbTest, QueriesRunAgainSeeWhatAnotherConnectionWroteMeanwhile) {
  ASSERT_THAT(db_.InsertUser({User("u1", "alice"), User("u2", "bob")}), IsOk());
  randomDb other;  // another process's connection to the same file
  ASSERT_THAT(other.InitWithPath(path_), IsOk());
  for (const std::string name : {"alice2", "alice3"}) {
    // GetUser stops at the first row: its statement, kept for the next lookup, must not keep
    // the read it began.
    ASSERT_TRUE(db_.GetUser("u1", "").has_value());
    ASSERT_THAT(other.InsertUser({User("u1", name)}), IsOk());
    // Both reads must show other's write; a read still held from the earlier GetUser would show
    // the old name.
    auto users = db_.ListUsers();
    ASSERT_TRUE(users.has_value());
    EXPECT_THAT(*users, UnorderedElementsAre(User("u1", name), User("u2", "bob")));
    EXPECT_EQ(db_.GetUser("u1", "")->Username, name);
  }
}

TEST_F(RandomDbTest, KeyRowsAreFoundAndDeletedWithTheirUsers) {
  ASSERT_THAT(db_.InsertUser({User("u1", "alice"), User("u2", "bob")}), IsOk());
  // A five-byte value with a NUL inside, which must come back whole.
  AddKeyRow("device", std::string("r\0key", 5), EncTypeMaster);
  AddKeyRow("u1", "alice-key", 2);

  EXPECT_EQ(*db_.RandomKeyByMaster(), std::string("r\0key", 5));
  EXPECT_EQ(*db_.RandomKeyByUser("ALICE"), "alice-key");
  // Matched through fullname "Full alice" in another letter case.
  EXPECT_EQ(*db_.RandomKeyByUser("full alice"), "alice-key");

  // bob has a user row but no key row, so the join finds nothing.
  auto none = db_.RandomKeyByUser("bob");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRows()));
  EXPECT_THAT(none.error().Text(),
              ::testing::StartsWith("failed to find key, sql 'SELECT random.value"));

  ASSERT_THAT(db_.DeleteUser("u1"), IsOk());
  EXPECT_TRUE(db_.GetUser("u1", "").error() == ErrUserNotFound());
  EXPECT_FALSE(db_.RandomKeyByUser("alice"));
  // No key row for bob: still a success.
  ASSERT_THAT(db_.DeleteUser("u2"), IsOk());
  // An id is data, never SQL.
  ASSERT_THAT(db_.DeleteUser("x' OR '1'='1"), IsOk());
  // The master row's userid matches no user, so it survives every DeleteUser.
  EXPECT_TRUE(db_.RandomKeyByMaster());
}

TEST_F(RandomDbTest, DeleteAllUsersEmptiesTheKeyRowsToo) {
  ASSERT_THAT(db_.InsertUser({User("u1", "alice")}), IsOk());
  AddKeyRow("device", "sealed", EncTypeMaster);

  ASSERT_THAT(db_.DeleteAllUsers(), IsOk());
  EXPECT_THAT(*db_.ListUsers(), ElementsAre());
  auto key = db_.RandomKeyByMaster();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(),
            "failed to find key, sql 'SELECT value FROM random WHERE type = 1;' (sql: no rows in "
            "result set)");
}

TEST_F(RandomDbTest, ABatchWithAFailingEntryWritesNothing) {
  const std::vector<RandomDbUserCtx> batch = {User("u1", "a"), User("u2", "b"), User("u3", "c")};
  const std::string sql =
      "INSERT INTO user (userid, username, pw_dirty, hash_type, hash_meta) VALUES (?,?,1,'','')";
  // The callback fails on u2 after u1 was inserted; the empty list afterwards shows the whole
  // batch was undone.
  base::Error err = db_.ExecSqlWithArgs(batch, sql, [](Stmt& s, const RandomDbUserCtx& u) {
    return u.UserID == "u2" ? base::Error::New("invalid entry") : s.Exec(u.UserID, u.Username);
  });
  // The entry appears as its fields in braces, separated by spaces.
  EXPECT_EQ(err.Text(), "fill statement failed, sql: '" + sql +
                            "', entry: {u2 b Full b true pbkdf2 {\"i\":1} 0}: invalid entry");
  EXPECT_THAT(*db_.ListUsers(), ElementsAre());

  // A statement that fails at its second entry rolls back the first as well.
  err = db_.ExecSqlWithArgs(batch, sql,
                            [](Stmt& s, const RandomDbUserCtx&) { return s.Exec("same", "same"); });
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("UNIQUE constraint failed"));
  EXPECT_THAT(*db_.ListUsers(), ElementsAre());

  err = db_.ExecSqls({{"DELETE FROM user", {}}, {"DELETE FROM nowhere", {}}});
  EXPECT_EQ(err.Text(),
            "failed to prepare statement: 'DELETE FROM nowhere' (no such table: nowhere)");
}

TEST(RandomDbClosedTest, OperationsBeforeInitFail) {
  randomDb db;
  // The quoted path is empty because no InitWithPath ran.
  EXPECT_EQ(db.InsertUser({User("u1", "a")}).Text(), "DB '' hasn't been initialized");
  EXPECT_EQ(db.DeleteAllUsers().Text(), "DB '' hasn't been initialized");
  EXPECT_THAT(db.GetUser("u1", "").error().Text(), ::testing::HasSubstr("hasn't been initialized"));
  EXPECT_FALSE(db.ListUsers());
}

}  // namespace
}  // namespace orra::vault::db
