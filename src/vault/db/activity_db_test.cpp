#include "vault/db/activity_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"

namespace orra::vault::db {
namespace {

using ::orra::base::testing::IsOk;

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class ActivityDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(db_.InitWithPath(data_.File("activity.db")), IsOk()); }

  // Reads one column of every row, in id order, straight from the file.
  std::vector<std::string> Column(const std::string& column) {
    std::vector<std::string> out;
    auto c = Connection::Open(data_.File("activity.db"));
    auto s = (*c)->Lock();
    auto stmt = s->Prepare("SELECT " + column + " FROM activity_cache ORDER BY id");
    EXPECT_THAT(stmt->Query(), IsOk());
    while (*stmt->Next()) out.push_back(stmt->Text(0));
    return out;
  }

  core::testing::TempDataFolder data_;
  activityDb db_;
};

ActivityCtx Entry(std::string event, std::optional<std::vector<std::string>> args) {
  return ActivityCtx{
      0,
      4,
      time_point_cast<system_clock::duration>(sys_days(2024y / 3 / 5) + 14h + 7min + 9s),
      "agent",
      std::move(event),
      std::move(args)};
}

TEST_F(ActivityDbTest, SchemaTextIsStoredAsDeclared) {
  auto c = Connection::Open(data_.File("activity.db"));
  auto s = (*c)->Lock();
  auto stmt = s->Prepare("SELECT sql FROM sqlite_master WHERE name = 'activity_cache'");
  ASSERT_THAT(stmt->Query(), IsOk());
  ASSERT_TRUE(*stmt->Next());
  EXPECT_EQ(stmt->Text(0), R"(CREATE TABLE activity_cache (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    level        INTEGER NOT NULL,
    log_time     TIMESTAMP NOT NULL,
    actor        TEXT NOT NULL,
    event        TEXT NOT NULL,
    display_args JSON NOT NULL
))");
}

TEST_F(ActivityDbTest, PagesOldestFirstAndDeletesById) {
  std::vector<ActivityCtx> batch;
  for (int i = 0; i < 250; ++i)
    batch.push_back(Entry("e" + std::to_string(i), std::vector<std::string>{"x"}));
  ASSERT_THAT(db_.InsertActivityCache(batch), IsOk());

  std::vector<size_t> pages;
  std::vector<std::string> seen;
  for (;;) {
    ActivityCacheList page = db_.ListActivityCache(100);
    ASSERT_THAT(page.error, IsOk());
    if (page.rows.empty()) break;
    pages.push_back(page.rows.size());
    std::vector<uint64_t> ids;
    for (const ActivityCtx& a : page.rows) {
      ids.push_back(a.ID);
      seen.push_back(a.Event);
    }
    ASSERT_THAT(db_.DeleteActivityCache(ids), IsOk());
  }
  EXPECT_THAT(pages, ElementsAre(100, 100, 50));
  ASSERT_EQ(seen.size(), 250u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "e" + std::to_string(i));
}

TEST_F(ActivityDbTest, DisplayArgumentsKeepTheirJsonForm) {
  ASSERT_THAT(db_.InsertActivityCache({Entry("unset", std::nullopt),
                                       Entry("empty", std::vector<std::string>{}),
                                       Entry("two", std::vector<std::string>{"a<b", "\"q\""})}),
              IsOk());
  EXPECT_THAT(Column("display_args"), ElementsAre("null", "[]", R"(["a\u003cb","\"q\""])"));

  ActivityCacheList list = db_.ListActivityCache(10);
  ASSERT_THAT(list.error, IsOk());
  const std::vector<ActivityCtx>& rows = list.rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].DisplayArgs, std::nullopt);
  EXPECT_EQ(rows[1].DisplayArgs, std::vector<std::string>{});
  EXPECT_EQ(rows[2], [&] {
    ActivityCtx want = Entry("two", std::vector<std::string>{"a<b", "\"q\""});
    want.ID = rows[2].ID;
    return want;
  }());
  EXPECT_EQ(UnmarshalDisplayArgs("not json"), std::nullopt);
}

// A row that cannot be read must not hold up the rows around it: otherwise it heads every
// listing and the upload never moves on.
TEST_F(ActivityDbTest, UnreadableRowDoesNotHoldUpTheOthers) {
  ASSERT_THAT(db_.InsertActivityCache({Entry("first", std::nullopt), Entry("bad", std::nullopt),
                                       Entry("third", std::nullopt)}),
              IsOk());
  {
    auto c = Connection::Open(data_.File("activity.db"));
    auto s = (*c)->Lock();
    ASSERT_THAT(
        s->ExecScript("UPDATE activity_cache SET log_time = 'yesterday' WHERE event = 'bad'"),
        IsOk());
  }
  ActivityCacheList list = db_.ListActivityCache(10);
  std::vector<std::string> events;
  std::vector<uint64_t> ids;
  for (const ActivityCtx& a : list.rows) {
    events.push_back(a.Event);
    ids.push_back(a.ID);
  }
  EXPECT_THAT(events, ElementsAre("first", "third"));
  EXPECT_THAT(list.unreadable, ElementsAre(2u));
  EXPECT_THAT(list.error.Text(), StartsWith("row 2: "));

  // Dropping what was listed, the unreadable row included, lets the cache drain.
  ids.insert(ids.end(), list.unreadable.begin(), list.unreadable.end());
  ASSERT_THAT(db_.DeleteActivityCache(ids), IsOk());
  ActivityCacheList after = db_.ListActivityCache(10);
  EXPECT_THAT(after.error, IsOk());
  EXPECT_TRUE(after.rows.empty());
}

TEST(TimestampTest, StoredFormRoundTripsInTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "IST-5:30", 1);  // POSIX form: no zone database needed
  tzset();
  const auto base = sys_days(2024y / 3 / 5) + 8h + 37min + 9s;
  struct Case {
    system_clock::time_point t;
    std::string text;
  };
  const std::vector<Case> cases = {
      {time_point_cast<system_clock::duration>(base), "2024-03-05 14:07:09+05:30"},
      {time_point_cast<system_clock::duration>(base + 123400us), "2024-03-05 14:07:09.1234+05:30"},
      {time_point_cast<system_clock::duration>(base + 1ns), "2024-03-05 14:07:09.000000001+05:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTimestamp(c.t), c.text);
    EXPECT_EQ(*ParseTimestamp(c.text), c.t) << c.text;
  }
  EXPECT_EQ(*ParseTimestamp("2024-03-04 22:37:09-10:00"),
            time_point_cast<system_clock::duration>(base));
  for (const char* bad : {"2024-03-05 14:07:09", "2024-03-05T14:07:09+05:30",
                          "2024-02-30 14:07:09+05:30", "2024-03-05 14:07:09.+05:30"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace orra::vault::db
