#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"
#include "platform/testing/scoped_umask.h"
#include "vault/db/activity_db.h"
#include "vault/db/random_db.h"
#include "vault/db/testing/engine_open_watch.h"

namespace orra::vault::db {
namespace {

namespace fs = std::filesystem;
using ::orra::base::testing::IsOk;
using ::orra::platform::testing::ScopedUmask;
using testing::EngineOpenWatch;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// random.db and activity.db: owner-only at the moment the engine first opens them, so no
// other local user can open them in between, and the side files the engine makes after the
// main file's mode are owner-only too.
TEST(DbFilesTest, OwnerOnlyBeforeTheEngineOpensThem) {
  enum class Before { kMissing, kEmptyLeftover, kWideExisting };
  // The opened database stays open while its files are looked at.
  struct Opened {
    std::shared_ptr<void> db;
    base::Error err;
  };
  const struct {
    const char* name;
    std::function<Opened(const std::string&)> init;
  } dbs[] = {
      {"random.db",
       [](const std::string& path) {
         auto db = std::make_shared<randomDb>();
         return Opened{db, db->InitWithPath(path)};
       }},
      {"activity.db",
       [](const std::string& path) {
         auto db = std::make_shared<activityDb>();
         return Opened{db, db->InitWithPath(path)};
       }},
  };
  for (const auto& db : dbs) {
    for (const Before before : {Before::kMissing, Before::kEmptyLeftover, Before::kWideExisting}) {
      SCOPED_TRACE(::testing::Message() << db.name << " case " << static_cast<int>(before));
      core::testing::TempDataFolder data;
      const std::string path = data.File(db.name);
      ScopedUmask no_mask(0);
      if (before == Before::kEmptyLeftover) {
        // A crash between creating the file and writing it leaves this.
        std::ofstream(path).close();
        fs::permissions(path, fs::perms(0644));
      } else if (before == Before::kWideExisting) {
        // An earlier installation's file.
        auto old = Connection::Open(path);
        ASSERT_TRUE(old.has_value());
        ASSERT_THAT((*old)->Lock()->ExecScript("CREATE TABLE kept (x)"), IsOk());
        old->reset();
        fs::permissions(path, fs::perms(0644));
      }

      EngineOpenWatch watch;
      const Opened opened = db.init(path);
      ASSERT_THAT(opened.err, IsOk());
      const auto open = watch.FirstOpenOf(path);
      ASSERT_TRUE(open.has_value());
      EXPECT_TRUE(open->main.exists);
      EXPECT_EQ(open->main.mode, 0600u);
      EXPECT_EQ(ModeOf(path), 0600u);
      for (const char* side : {"-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(path + side)) << side;
        EXPECT_EQ(ModeOf(path + side), 0600u) << side;
      }
      if (before == Before::kWideExisting) {
        auto again = Connection::Open(path);
        ASSERT_TRUE(again.has_value());
        EXPECT_THAT((*again)->Lock()->ExecScript("SELECT x FROM kept"), IsOk())
            << "an existing file is opened as it is";
      }
    }
  }
}

}  // namespace
}  // namespace orra::vault::db
