/*
 * Drives ActivityCache and Uploader over a real activity database in a temporary data folder and
 * an in-memory connection. Each test records events, optionally starts a conversation cycle and
 * the upload thread, then checks what was written on channel log, what stays cached and what was
 * logged. HoldWrites and WaitWriting on the connection freeze a batch after it was queued but
 * before it was written, to check that rows leave the cache only once written.
 */
#include "activity/activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "cloud/protocol/message.h"
#include "cloud/testing/memory_connection.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "log/logger.h"
#include "log/testing/log_sink.h"

namespace orra::activity {
namespace {

using ::orra::base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using cloud::testing::MemoryConnection;

constexpr auto kHang = 30s;
constexpr char kDevice[] = "PC-7";

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(db_.InitWithPath(data_.File("activity.db")), IsOk()); }

  void TearDown() override {
    // Assigning an empty jthread requests stop and joins, so the uploader is gone before the
    // conversation is closed under it.
    uploader_thread_ = {};  // stops and joins
    EXPECT_THAT(conv_.Close(), IsOk());
    if (run_.valid()) {
      // The conversation's run loop must end after Close; a hang past kHang fails the test instead
      // of blocking it.
      EXPECT_EQ(run_.wait_for(kHang), std::future_status::ready);
    }
  }

  bool LogEventuallyHas(const std::string& text) const {
    return base::testing::Eventually(
        [&] { return logged_.Text().find(text) != std::string::npos; });
  }

  std::vector<ActivityCtx> Cached() {
    vault::db::ActivityCacheList list = db_.ListActivityCache(10000);
    EXPECT_THAT(list.error, IsOk());
    return list.rows;
  }

  // Starts a conversation cycle over `conn_`.
  void StartCycle() {
    // Reset comes before SetConn so a conversation closed by EndCycle can run a new cycle over a
    // new connection.
    conv_.Reset();
    conv_.SetConn(conn_);
    run_ = std::async(std::launch::async, [this] { conv_.Run(); });
  }
  void EndCycle() {
    EXPECT_THAT(conv_.Close(), IsOk());
    ASSERT_EQ(run_.wait_for(kHang), std::future_status::ready);
  }

  void StartUploader(std::chrono::milliseconds pause) {
    // A 10 ms pending poll lets recording wake the uploader quickly; the pause after each upload
    // is set per test.
    uploader_ = std::make_unique<Uploader>(cache_, conv_, *flags_, UploaderTiming{pause, 10ms});
    uploader_thread_ = std::jthread([this](std::stop_token stop) { uploader_->RunUploader(stop); });
  }

  // The lists of messages written on channel log, in order.
  static std::vector<std::vector<ActivityMessage>> Uploads(MemoryConnection& conn) {
    std::vector<std::vector<ActivityMessage>> out;
    for (const cloud::IncomingMessage& m : conn.written()) {
      auto message = cloud::protocol::DecodeMessage(m.data);
      EXPECT_TRUE(message.has_value());
      // Frames on other channels are skipped.
      if (!message || message->channel != "log") continue;
      auto list = base::json::Decode<std::vector<ActivityMessage>>(message->data.text);
      EXPECT_TRUE(list.has_value()) << message->data.text;
      if (list) out.push_back(*list);
    }
    return out;
  }

  void Record(int n) {
    for (int i = 0; i < n; ++i) cache_.AddUserSignedOut("user" + std::to_string(i));
  }

  // First, so it outlives the threads the other members stop.
  log::testing::ScopedLogSink logged_;
  core::testing::TempDataFolder data_;
  vault::db::activityDb db_;
  ActivityCache cache_{db_, kDevice};
  std::unique_ptr<core::FlagWatcher> flags_ = core::NewFlagWatcher();
  cloud::conversation conv_;
  std::shared_ptr<MemoryConnection> conn_ = std::make_shared<MemoryConnection>();
  std::future<void> run_;
  std::unique_ptr<Uploader> uploader_;
  std::jthread uploader_thread_;
};

TEST_F(ActivityTest, RecordingFunctionsStoreKeyArgumentsAndDeviceName) {
  const auto before = std::chrono::system_clock::now();
  cache_.AddUserEnabled("alice");
  cache_.AddUserDisabled("alice");
  cache_.AddUserRenamed("alice", "alicia");
  cache_.AddUserPrivilegeChanged("alicia", "Administrator", "user");
  cache_.AddUserPrivilegeChanged("alicia", "user", "sudo");
  cache_.AddUserSignedOut("bob");
  cache_.AddAgentApproved();
  cache_.AddAgentUpgraded("1.0.1-00300");
  const auto after = std::chrono::system_clock::now();

  const struct {
    std::string event;
    std::vector<std::string> args;
  } want[] = {
      {"user_enabled", {"alice", kDevice}},
      {"user_disabled", {"alice", kDevice}},
      {"user_renamed", {"alice", "alicia", kDevice}},
      {"user_privilege_changed", {"alicia", "admin", "general user", kDevice}},
      {"user_privilege_changed",
       {"alicia", "general user", "admin (password required sudo)", kDevice}},
      {"user_signed_out", {"bob", kDevice}},
      {"agent_approved", {kDevice}},
      {"agent_upgraded", {kDevice, "1.0.1-00300"}},
  };
  std::vector<ActivityCtx> rows = Cached();
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].event);
    EXPECT_EQ(rows[i].Event, want[i].event);
    EXPECT_EQ(rows[i].DisplayArgs, want[i].args);
    EXPECT_EQ(rows[i].Actor, "system");
    EXPECT_EQ(rows[i].Level, kLevelInfo);
    // Compared against before rounded down to whole seconds, so a time stored at second precision
    // still passes.
    EXPECT_GE(rows[i].LogTime, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(rows[i].LogTime, after);
  }
  EXPECT_TRUE(cache_.pending().Get());
}

TEST_F(ActivityTest, FailedInsertIsLoggedAndStillWakesTheUploader) {
  vault::db::activityDb closed;  // never opened: every insert fails
  ActivityCache cache(closed, kDevice);
  cache.AddToCache(0, kLevelWarning, std::chrono::system_clock::now(), "alice", "user_login_failed",
                   {"alice", kDevice});
  EXPECT_TRUE(cache.pending().Get());
  EXPECT_TRUE(LogEventuallyHas("InsertActivityCache: "));
}

TEST_F(ActivityTest, AgentUpgradeRecordedOncePerNewVersion) {
  auto upgrades = [&] {
    int n = 0;
    for (const ActivityCtx& row : Cached()) n += row.Event == "agent_upgraded";
    return n;
  };
  cache_.UpdateIfAgentUpgraded("1.0.0-00262");  // first start: nothing stored yet
  EXPECT_EQ(upgrades(), 1);
  EXPECT_EQ(data_.Read("agent_version"), "1.0.0-00262");
  cache_.UpdateIfAgentUpgraded("1.0.0-00262");  // same build again
  EXPECT_EQ(upgrades(), 1);
  core::ScopedFreshConfigForTesting restarted;  // the version is read from the disk again
  cache_.UpdateIfAgentUpgraded("1.0.0-00262");
  EXPECT_EQ(upgrades(), 1);
  cache_.UpdateIfAgentUpgraded("1.0.1-00300");  // a new build
  EXPECT_EQ(upgrades(), 2);
  EXPECT_THAT(Cached().back().DisplayArgs,
              ::testing::Optional(ElementsAre(kDevice, "1.0.1-00300")));
}

TEST_F(ActivityTest, AgentVersionThatCannotBeStoredRecordsNothing) {
  std::filesystem::create_directories(data_.File("agent_version"));  // the write must fail
  core::ScopedFreshConfigForTesting restarted;
  cache_.UpdateIfAgentUpgraded("1.0.0-00262");
  EXPECT_TRUE(Cached().empty());
  EXPECT_TRUE(LogEventuallyHas("utils.SetConfig "));
}

// After a successful fetch sets true, a failing one leaves it true; a Wait on a false flag returns
// false once stop is requested and true once another thread sets the flag.
TEST(AtomicSetter, FetchKeepsTheValueOnErrorAndWaitEndsOnStop) {
  atomicSetter flag;
  EXPECT_THAT(flag.Fetch([] { return base::Result<bool>(true); }), IsOk());
  EXPECT_TRUE(flag.Get());
  EXPECT_FALSE(
      flag.Fetch([] { return base::Result<bool>(base::Fail(base::Error::New("x"))); }).ok());
  EXPECT_TRUE(flag.Get());
  flag.Set(false);
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return flag.Wait(stop.get_token(), 10ms); });
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  auto woken = std::async(std::launch::async, [&] { return flag.Wait({}, 10ms); });
  flag.Set(true);
  ASSERT_EQ(woken.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(woken.get());
}

TEST_F(ActivityTest, BacklogGoesUpInBatchesOfAHundred) {
  Record(250);
  StartCycle();
  // The uploader leaves its first wait only once the connected flag is set.
  flags_->Set({core::FlagWebsocketConnected});
  // 250 rows make batches of 100, 100 and 50; the 50 ms pause lets all three go up within the
  // test.
  StartUploader(50ms);
  ASSERT_TRUE(conn_->WaitWritten(3));
  const auto uploads = Uploads(*conn_);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].size(), 100u);
  EXPECT_EQ(uploads[1].size(), 100u);
  EXPECT_EQ(uploads[2].size(), 50u);
  // Oldest first, across batches.
  EXPECT_EQ(uploads[0][0].event, "user0 has been forced to sign out on PC-7.");
  EXPECT_EQ(uploads[1][0].event, "user100 has been forced to sign out on PC-7.");
  EXPECT_EQ(uploads[2][49].event, "user249 has been forced to sign out on PC-7.");
  EXPECT_TRUE(base::testing::Eventually([&] { return Cached().empty(); }));
  EXPECT_TRUE(LogEventuallyHas("[activity upload thread] start"));
  uploader_thread_ = {};
  EXPECT_TRUE(LogEventuallyHas("[activity upload thread] stop"));
}

// Of three rows, the unknown event and the user_disabled row with one argument too few cannot be
// converted, so only bob's row is sent; the dropped rows are still deleted, leaving the cache
// empty.
TEST_F(ActivityTest, RecordThatDoesNotRenderIsDroppedWithTheBatch) {
  const auto now = std::chrono::system_clock::now();
  cache_.AddToCache(0, kLevelInfo, now, "alice", "user_teleported", {"alice"});
  cache_.AddToCache(0, kLevelInfo, now, "system", "user_disabled", {"alice"});  // needs [1]
  cache_.AddToCache(0, 5, now, "bob", "user_login_succeeded", {"bob", kDevice});
  StartCycle();
  flags_->Set({core::FlagWebsocketConnected});
  StartUploader(1h);
  ASSERT_TRUE(conn_->WaitWritten(1));
  const auto uploads = Uploads(*conn_);
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].size(), 1u);
  // Level 5 renders as an empty level text but does not stop the record from going up.
  EXPECT_EQ(uploads[0][0].level, "");
  EXPECT_EQ(uploads[0][0].actor, "bob");
  // ID 1 although AddToCache was given 0: the logged record carries the id the database assigned.
  EXPECT_TRUE(LogEventuallyHas(R"(convert to activity message failed: ActivityCtx{ID:1, Level:0)"));
  // The log line escapes the record's quotes.
  EXPECT_TRUE(LogEventuallyHas(R"(Event:\"user_teleported\", DisplayArgs:[\"alice\"]})"));
  EXPECT_TRUE(LogEventuallyHas(R"(Event:\"user_disabled\", DisplayArgs:[\"alice\"]})"));
  EXPECT_TRUE(base::testing::Eventually([&] { return Cached().empty(); }));
}

// The batch is on its way to the connection when the cycle ends: nothing may be lost.
TEST_F(ActivityTest, BatchNotWrittenBeforeTheCycleEndsStaysCached) {
  Record(5);
  conn_->HoldWrites();
  StartCycle();
  flags_->Set({core::FlagWebsocketConnected});
  StartUploader(20ms);
  ASSERT_TRUE(conn_->WaitWriting());  // queued and taken by the send loop, not yet written
  // Ending the cycle while the write is held makes the delivery finish unwritten, so
  // uploadActivity keeps the rows.
  EndCycle();
  EXPECT_TRUE(LogEventuallyHas("kept for the next upload"));
  EXPECT_EQ(Cached().size(), 5u);
  EXPECT_TRUE(conn_->written().empty());

  // The next cycle sends it, once recording wakes the uploader again.
  conn_ = std::make_shared<MemoryConnection>();
  StartCycle();
  cache_.AddUserEnabled("carol");
  ASSERT_TRUE(conn_->WaitWritten(1));
  const auto uploads = Uploads(*conn_);
  ASSERT_FALSE(uploads.empty());
  // The five kept rows plus carol's event.
  EXPECT_EQ(uploads[0].size(), 6u);
  EXPECT_TRUE(base::testing::Eventually([&] { return Cached().empty(); }));
}

// An event recorded while a batch is on its way is newer than every row of the batch: deleting
// the sent batch must leave it for the next upload.
TEST_F(ActivityTest, EventRecordedDuringAnUploadOutlivesTheBatchDelete) {
  Record(3);
  conn_->HoldWrites();
  StartCycle();
  flags_->Set({core::FlagWebsocketConnected});
  StartUploader(1h);  // one upload, then a pause longer than the test
  ASSERT_TRUE(conn_->WaitWriting());
  // Recorded after the batch of three was listed and while it is held, so it is not part of that
  // batch.
  cache_.AddUserEnabled("late");
  conn_->ReleaseWrites();
  ASSERT_TRUE(conn_->WaitWritten(1));
  std::vector<ActivityCtx> left;
  base::testing::Eventually([&] {
    left = Cached();
    return left.size() == 1;
  });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Event, kEventUserEnabled);
  EXPECT_EQ(left[0].DisplayArgs, (std::vector<std::string>{"late", std::string(kDevice)}));
  ASSERT_EQ(Uploads(*conn_).size(), 1u);
  EXPECT_EQ(Uploads(*conn_)[0].size(), 3u);
}

// Queueing reports success when no cycle runs; the batch must still stay.
TEST_F(ActivityTest, UploadWithoutACycleKeepsTheBatch) {
  Record(3);
  Uploader uploader(cache_, conv_, *flags_);
  // No cycle runs to write the queued delivery, so it never reports written and the three rows
  // stay.
  EXPECT_THAT(uploader.uploadActivity(Cached(), {}, {}), IsOk());
  EXPECT_EQ(Cached().size(), 3u);
}

TEST_F(ActivityTest, UploaderStopsWhileWaitingForTheConnection) {
  Record(1);
  // The connected flag is never set, so the uploader stays in its first wait until stopped and the
  // recorded row is untouched.
  StartUploader(1h);  // never connected
  uploader_thread_ = {};
  EXPECT_TRUE(LogEventuallyHas("[activity upload thread] stop"));
  EXPECT_EQ(Cached().size(), 1u);
}

}  // namespace
}  // namespace orra::activity
