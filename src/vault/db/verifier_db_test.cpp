#include "vault/db/verifier_db.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/testing/error_matchers.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "platform/system_paths.h"
#include "platform/testing/scoped_umask.h"
#include "vault/db/testing/engine_open_watch.h"
#include "vault/file_protection.h"

namespace orra::vault::db {
namespace {

using ::orra::base::testing::IsOk;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kUserTableSql = R"(CREATE TABLE user_table (
    userid TEXT NOT NULL PRIMARY KEY,
    username TEXT COLLATE NOCASE NOT NULL UNIQUE,
    display_name TEXT COLLATE NOCASE NOT NULL,
    hash_type TEXT,
    hash_meta TEXT,
    srp_verifier TEXT NOT NULL,
    srp_salt TEXT NOT NULL,
    user_status TEXT NOT NULL,
    uid INTEGER,
    gid INTEGER,
    totp_key TEXT,
    privilege TEXT,
    version INTEGER
))";

const platform::AclEntry kServiceEntry{platform::AclTag::kUser, std::string(kServiceAccount),
                                       platform::kAclRead | platform::kAclWrite, false};

std::string Head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  return head;
}

// Runs SQL through the sqlcipher command-line tool and gives what it printed.
std::string SqlcipherCli(const std::string& path, const std::string& sql) {
  const std::string script = path + ".sql";
  std::ofstream(script) << sql;
  FILE* p = popen(("sqlcipher '" + path + "' < '" + script + "' 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

VerifierDbUserCtx User(std::string id, std::string name) {
  return VerifierDbUserCtx{
      id,   name, "Display " + name, "pbkdf2",  "{}", "VERIFIER-" + id, "SALT-" + id, "Active",
      1000, 100,  "TOTP-" + id,      "general", 7};
}

class VerifierDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_.File("data"));
    std::string bytes(32, '\x5a');
    ASSERT_THAT(key_.Set(bytes), IsOk());
    paths_.emplace(platform::SystemPaths{.registry_root = data_.root() + "/registry"});
  }
  void TearDown() override { paths_.reset(); }

  void SetProtection(const std::string& mode) {
    data_.Write("file_protection", mode);
    config_.emplace();  // read again, as at a restart
  }

  core::testing::TempDataFolder data_;
  std::optional<platform::ScopedSystemPathsForTesting> paths_;
  std::optional<core::ScopedFreshConfigForTesting> config_;
  VerifierDbSlot slot_;
  std::string path_ = data_.File("data/verifier.db");
  Protector key_;
  // The passphrase: the key's lowercase hexadecimal text.
  const std::string hex_ = [] {
    std::string h;
    for (int i = 0; i < 32; ++i) h += "5a";
    return h;
  }();
};

TEST_F(VerifierDbTest, DefaultProtectionKeysTheFileWithTheHexKey) {
  verifierDb db;
  ASSERT_THAT(db.Init(key_), IsOk());
  ASSERT_THAT(db.Insert({User("u1", "alice")}), IsOk());

  EXPECT_NE(Head(path_), std::string("SQLite format 3\0", 16));
  EXPECT_THAT(Connection::Open(path_).error().Text(), HasSubstr("is not a database"));
  EXPECT_EQ(SqlcipherCli(path_, "PRAGMA key = \"" + hex_ +
                                    "\";\nSELECT sql FROM sqlite_master WHERE name = "
                                    "'user_table';\nSELECT username FROM user_table;\n"),
            std::string(kUserTableSql) + "\nalice\n");
  EXPECT_THAT(*getACL(path_), Contains(kServiceEntry));

  // Opening the existing file again with the same key sees its rows; another key does not open it.
  verifierDb again;
  ASSERT_THAT(again.Init(key_), IsOk());
  EXPECT_EQ(*again.GetByUserID("u1"), User("u1", "alice"));
  Protector other;
  std::string other_bytes(32, '\x11');
  ASSERT_THAT(other.Set(other_bytes), IsOk());
  EXPECT_THAT(verifierDb().Init(other).Text(), HasSubstr("is not a database"));
}

// Only "system" leaves the file to the file system: a setting an editor left a line end on, a
// typo or a value from elsewhere keys the file as "agent" does.
TEST_F(VerifierDbTest, EverySettingButSystemKeysTheFile) {
  for (const char* protection : {"agent\n", " agent ", "Agent", "none", "", "systme"}) {
    SCOPED_TRACE(::testing::Message() << '"' << protection << '"');
    SetProtection(protection);
    auto db = std::make_unique<verifierDb>();
    ASSERT_THAT(db->Init(key_), IsOk());
    ASSERT_THAT(db->Insert({User("u1", "alice")}), IsOk());
    EXPECT_NE(Head(path_), std::string("SQLite format 3\0", 16));
    EXPECT_THAT(Connection::Open(path_).error().Text(), HasSubstr("is not a database"));
    EXPECT_THAT(*getACL(path_), Contains(kServiceEntry));
    // The log's side files hold pages too and every reader needs them: same access list.
    for (const char* side : {"-wal", "-shm"}) {
      SCOPED_TRACE(side);
      ASSERT_TRUE(std::filesystem::exists(path_ + side));
      EXPECT_EQ(*getACL(path_ + side), *getACL(path_));
    }
    // Nobody else reads the verifiers.
    EXPECT_THAT(*getACL(path_),
                Contains(platform::AclEntry{platform::AclTag::kOwningGroup, "", 0, false}));
    EXPECT_THAT(*getACL(path_),
                Contains(platform::AclEntry{platform::AclTag::kOther, "", 0, false}));
    db.reset();
    for (const char* file : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + file);
  }
}

// A keyed file is opened keyed after the setting changes to "system": without its key it would
// not open, and the recovery would make a new file without one.
TEST_F(VerifierDbTest, AKeyedFileStaysKeyedWhenTheSettingChanges) {
  {
    verifierDb db;
    ASSERT_THAT(db.Init(key_), IsOk());
    ASSERT_THAT(db.Insert({User("u1", "alice")}), IsOk());
  }
  SetProtection("system\n");
  verifierDb again;
  ASSERT_THAT(again.Init(key_), IsOk());
  EXPECT_EQ(*again.GetByUserID("u1"), User("u1", "alice"));
  EXPECT_NE(Head(path_), std::string("SQLite format 3\0", 16));
}

// The verifiers are secret whether or not the file is keyed: from the moment the engine first
// opens a new file, it and its side files already carry their final access (owner and the
// service account only). A file left empty by a crash right after its creation counts as new.
TEST_F(VerifierDbTest, ANewFileHasItsFinalAccessBeforeTheEngineOpensIt) {
  platform::testing::ScopedUmask no_mask(0);  // only the agent's own code narrows a mode here
  for (const char* protection : {"agent", "none"}) {
    for (const bool empty_leftover : {false, true}) {
      SCOPED_TRACE(::testing::Message() << protection << (empty_leftover ? " leftover" : ""));
      SetProtection(protection);
      if (empty_leftover) {
        std::ofstream(path_).close();
        std::filesystem::permissions(path_, std::filesystem::perms(0644));
      }
      testing::EngineOpenWatch watch;
      {
        verifierDb db;
        ASSERT_THAT(db.Init(key_), IsOk());
        ASSERT_THAT(db.Insert({User("u1", "alice")}), IsOk());
        EXPECT_EQ(*db.GetByUserID("u1"), User("u1", "alice"));
      }
      const auto open = watch.FirstOpenOf(path_);
      ASSERT_TRUE(open.has_value());
      ASSERT_TRUE(open->main.exists);
      ASSERT_TRUE(open->main.acl.has_value());
      EXPECT_THAT(*open->main.acl, Contains(kServiceEntry));
      EXPECT_THAT(*open->main.acl,
                  Contains(platform::AclEntry{platform::AclTag::kOwningGroup, "", 0, false}));
      EXPECT_THAT(*open->main.acl,
                  Contains(platform::AclEntry{platform::AclTag::kOther, "", 0, false}));
      EXPECT_EQ(open->wal.acl, open->main.acl);
      EXPECT_EQ(open->shm.acl, open->main.acl);
      EXPECT_EQ(*getACL(path_), *open->main.acl) << "nothing changed it after the opening";
      for (const char* file : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + file);
    }
  }
}

TEST_F(VerifierDbTest, SystemProtectionEncryptsForTheServiceAccountBeforeSettingAccess) {
  SetProtection("system");
  verifierDb db;
  base::Error err = db.Init(key_);
  // No certificate store here. The new file could not be protected, so it is not kept: the
  // next start would find it no longer new and open it unprotected.
  EXPECT_THAT(err.Text(), StartsWith("Unable to open cert store ("));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_THAT(db.ListUsers().error().Text(), HasSubstr("hasn't been initialized"));
}

TEST_F(VerifierDbTest, InMemoryPathTakesNoKeyAndNoFile) {
  verifierDb db;
  ASSERT_THAT(db.InitWithPath(key_, ":memory:"), IsOk());
  ASSERT_THAT(db.Insert({User("u1", "alice")}), IsOk());
  EXPECT_EQ(*db.GetByUserID("u1"), User("u1", "alice"));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(VerifierDbTest, StatementsReplaceDeleteAndFindUsers) {
  verifierDb db;
  ASSERT_THAT(db.InitWithPath(key_, ":memory:"), IsOk());
  ASSERT_THAT(db.Insert({User("u1", "alice"), User("u2", "bob"), User("u3", "carol")}), IsOk());
  // u4 takes alice's name in another case: alice's row goes.
  ASSERT_THAT(db.Insert({User("u4", "ALICE")}), IsOk());
  EXPECT_THAT(*db.ListUsers(),
              UnorderedElementsAre(User("u2", "bob"), User("u3", "carol"), User("u4", "ALICE")));

  ASSERT_THAT(db.Delete({User("u2", "bob")}), IsOk());
  EXPECT_TRUE(db.GetByUserID("u2").error() == ErrUserNotFound());
  EXPECT_TRUE(db.GetByUserID("u1").error() == ErrUserNotFound());
  EXPECT_THAT(*db.Get("u3"), ElementsAre(User("u3", "carol")));

  // Secrets never reach an error text.
  base::Error err = db.ExecSqlWithArgs(
      std::vector{User("u5", "dave")}, "DELETE FROM user_table WHERE userid = ?",
      [](Stmt&, const VerifierDbUserCtx&) { return base::Error::New("invalid entry"); });
  EXPECT_THAT(
      err.Text(),
      HasSubstr(
          "entry: {u5 dave Display dave pbkdf2 {} Active 1000 100 general 7}: invalid entry"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("VERIFIER")));

  ASSERT_THAT(db.DeleteAll(), IsOk());
  EXPECT_THAT(*db.ListUsers(), ElementsAre());
}

TEST_F(VerifierDbTest, DestroyDiscardsTheSharedInstanceOnlyWhenTheFileWentAway) {
  auto holder = slot_.Current();
  ASSERT_THAT(holder->Init(key_), IsOk());
  ASSERT_THAT(holder->Insert({User("u1", "alice")}), IsOk());

  ASSERT_THAT(slot_.Destroy(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_NE(slot_.Current(), holder);
  // A reader still holding the old instance gets a failure, not a crash.
  EXPECT_EQ(holder->ListUsers().error().Text(), "DB '" + path_ + "' hasn't been initialized");

  auto next = slot_.Current();
  EXPECT_EQ(slot_.Destroy().Text(), "remove " + path_ + ": No such file or directory");
  EXPECT_EQ(slot_.Current(), next);

  // The next opening starts empty.
  ASSERT_THAT(next->Init(key_), IsOk());
  EXPECT_THAT(*next->ListUsers(), ElementsAre());
  ASSERT_THAT(slot_.Destroy(), IsOk());
}

// A destroy that comes while an opening is under way waits for it and then takes the file
// away: it never leaves a database half set up, and the next opening starts clean.
TEST_F(VerifierDbTest, DestroyDuringInitWaitsForItAndLeavesNothingBehind) {
  ASSERT_THAT(slot_.Current()->Init(key_), IsOk());
  ASSERT_THAT(slot_.Current()->Insert({User("u1", "alice")}), IsOk());
  // An opening reads file_protection first; a pipe in its place holds the opening there.
  const std::string setting = data_.File("file_protection");
  std::filesystem::remove(setting);
  ASSERT_EQ(mkfifo(setting.c_str(), 0600), 0);
  config_.emplace();
  auto init = std::async(std::launch::async, [&] { return slot_.Current()->Init(key_); });
  const int fifo = open(setting.c_str(), O_WRONLY);  // returns once the opening reads it
  ASSERT_GE(fifo, 0);
  auto destroy = std::async(std::launch::async, [this] { return slot_.Destroy(); });
  // Room for a destroy that does not wait to run ahead; bounded so a waiting one is not hung.
  destroy.wait_for(std::chrono::milliseconds(300));
  ASSERT_EQ(write(fifo, "agent", 5), 5);
  close(fifo);

  EXPECT_THAT(init.get(), IsOk());
  EXPECT_THAT(destroy.get(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(slot_.Current()->IsOpen());

  std::filesystem::remove(setting);
  config_.emplace();
  ASSERT_THAT(slot_.Current()->Init(key_), IsOk());
  EXPECT_THAT(*slot_.Current()->ListUsers(), ElementsAre());
  ASSERT_THAT(slot_.Destroy(), IsOk());
}

TEST_F(VerifierDbTest, ReadersSurviveDestroyAndReopen) {
  ASSERT_THAT(slot_.Current()->Init(key_), IsOk());
  ASSERT_THAT(slot_.Current()->Insert({User("u1", "alice")}), IsOk());
  std::atomic<int> reads{0};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // Either the row or a failure of a closed or reopening database; never a crash.
          (void)slot_.Current()->GetByUserID("u1");
          ++reads;
        }
      });
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
      ASSERT_THAT(slot_.Destroy(), IsOk());
      ASSERT_THAT(slot_.Current()->Init(key_), IsOk());
      ASSERT_THAT(slot_.Current()->Insert({User("u1", "alice")}), IsOk());
    }
  }
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(*slot_.Current()->GetByUserID("u1"), User("u1", "alice"));
  ASSERT_THAT(slot_.Destroy(), IsOk());
}

}  // namespace
}  // namespace orra::vault::db
