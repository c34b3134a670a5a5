#include "vault/db/activity_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "base/json.h"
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

std::vector<uint64_t> Ids(const ActivityCacheList& list) {
  std::vector<uint64_t> ids;
  for (const ActivityCtx& a : list.rows) ids.push_back(a.ID);
  return ids;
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

// Rows in the form this agent writes skip the general parser; every text must still read as
// that parser reads it, the forms it alone handles (escapes, spaces, bad bytes) included.
TEST(DisplayArgs, ReadAsTheGeneralDecoderReadsThem) {
  const std::string_view texts[] = {
      R"([])",
      R"([""])",
      R"(["alice","PC-7"])",
      "[\"Jos\xc3\xa9\",\"\xe2\x82\xac\"]",  // UTF-8 as it is
      R"(["a\u003cb","\"q\""])",             // escapes
      R"(["tab\tin"])",
      R"([ "spaced" , "out" ])",
      "[\"bad \xff byte\"]",  // read as U+FFFD
      "[\"cut \xc3\"]",
      "[\"ctl \x01\"]",  // a raw control byte is not JSON
      R"(null)",
      R"(["a",])",
      R"(["a""b"])",
      R"(["a",1])",
      R"(["open)",
      R"(["a"])x)",
      R"()",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    std::optional<std::vector<std::string>> general;
    if (base::json::Decode(text, general).failed()) general = std::nullopt;
    EXPECT_EQ(UnmarshalDisplayArgs(text), general);
  }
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

// A delete takes exactly the listed rows that are still there: never a row between them that
// was not listed (it was not sent), whatever the order, gaps or repeats of the ids.
TEST_F(ActivityDbTest, DeleteTakesOnlyTheListedRows) {
  struct Case {
    std::string name;
    std::vector<uint64_t> gone_before;  // deleted first, so these ids are missing
    std::vector<uint64_t> ids;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"run of ids", {}, {3, 4, 5}, {"e1", "e2", "e6", "e7", "e8"}},
      {"out of order", {}, {5, 3, 4}, {"e1", "e2", "e6", "e7", "e8"}},
      {"unlisted row inside the span", {}, {2, 4}, {"e1", "e3", "e5", "e6", "e7", "e8"}},
      {"id past the last row", {}, {2, 3, 99}, {"e1", "e4", "e5", "e6", "e7", "e8"}},
      {"repeated id", {}, {4, 4, 5}, {"e1", "e2", "e3", "e6", "e7", "e8"}},
      {"repeated id beside a gap", {}, {4, 4, 6}, {"e1", "e2", "e3", "e5", "e7", "e8"}},
      {"row already gone", {3}, {2, 3, 4}, {"e1", "e5", "e6", "e7", "e8"}},
      {"every row", {}, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"no ids", {}, {}, {"e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(db_.DeleteActivityCache(Ids(db_.ListActivityCache(100))), IsOk());
    std::vector<ActivityCtx> rows;
    for (int i = 1; i <= 8; ++i) rows.push_back(Entry("e" + std::to_string(i), std::nullopt));
    ASSERT_THAT(db_.InsertActivityCache(rows), IsOk());
    // Ids keep growing across cases; the cases name them from 1 in this round.
    const uint64_t base = db_.ListActivityCache(1).rows.at(0).ID - 1;
    auto shifted = [&](std::vector<uint64_t> ids) {
      for (uint64_t& id : ids) id += base;
      return ids;
    };
    ASSERT_THAT(db_.DeleteActivityCache(shifted(c.gone_before)), IsOk());
    ASSERT_THAT(db_.DeleteActivityCache(shifted(c.ids)), IsOk());
    std::vector<std::string> left;
    for (const ActivityCtx& a : db_.ListActivityCache(100).rows) left.push_back(a.Event);
    EXPECT_EQ(left, c.left);
  }
}

// Listings and deletes reuse their statements: a later listing must still see rows another
// connection added, and a finished call must not hold a read open that keeps that connection
// from checkpointing.
TEST_F(ActivityDbTest, RepeatedListingsSeeOtherWritersAndHoldNoRead) {
  ASSERT_THAT(db_.InsertActivityCache(
                  {Entry("a", std::nullopt), Entry("b", std::nullopt), Entry("c", std::nullopt)}),
              IsOk());
  // A span with a row left out stops the range check early.
  std::vector<uint64_t> ids = Ids(db_.ListActivityCache(100));
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_THAT(db_.DeleteActivityCache({ids[0], ids[2]}), IsOk());

  auto other = Connection::Open(data_.File("activity.db"));
  ASSERT_TRUE(other.has_value());
  {
    auto s = (*other)->Lock();
    ASSERT_THAT(s->ExecScript("INSERT INTO activity_cache (level, log_time, actor, event, "
                              "display_args) VALUES (4, '2024-03-05 14:07:09.000000000+00:00', "
                              "'agent', 'theirs', '[]')"),
                IsOk());
    auto ckpt = s->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(ckpt.has_value());
    ASSERT_THAT(ckpt->Query(), IsOk());
    ASSERT_TRUE(*ckpt->Next());
    EXPECT_EQ(ckpt->Int64(0), 0) << "checkpoint blocked by a read left open";
  }
  std::vector<std::string> events;
  for (const ActivityCtx& a : db_.ListActivityCache(100).rows) events.push_back(a.Event);
  EXPECT_THAT(events, ElementsAre("b", "theirs"));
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
