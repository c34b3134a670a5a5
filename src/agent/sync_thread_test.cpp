/*
 * Tests the sync worker on a steady clock the test moves by hand, with a report clock that reads a
 * wall time the test also moves. The thread ticks every 2 ms, so after Advance, a 30 ms Settle
 * lets several ticks see the new time. Start waits for the "Sync period:" log line, which appears
 * after the start time and period are read, so later Advances count from the start. CountingSync
 * counts the syncs, and log reports are read back from the wire's sent messages. TearDown resets
 * the jthread, whose destructor requests the stop and joins.
 */
#include "agent/sync_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/testing/wire.h"
#include "base/json.h"
#include "base/testing/eventually.h"
#include "cloud/protocol/payloads.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "log/report_clock.h"
#include "log/testing/log_sink.h"

namespace orra::agent {
namespace {

using namespace std::chrono_literals;
using core::testing::TempDataFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using ::orra::base::testing::Eventually;

class CountingSync : public directory::ISyncService {
 public:
  base::Error SyncUser(bool local) override {
    (local ? local_syncs : remote_syncs)++;
    return {};
  }
  std::atomic<int> local_syncs{0}, remote_syncs{0};
};

// A sync thread on a clock the test moves; ticks are short so a move is seen at once.
class SyncThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { thread_ = {}; }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      SyncThread({.sync_service = sync_,
                  .conversation = wire_.conversation,
                  .flags = *flags_,
                  .report_clock = report_clock_,
                  .device_status = [this] { return status(); },
                  .log_folder = folder_.File("log"),
                  .tick = 2ms,
                  .now = [this] { return SyncThread::Clock::time_point(offset_.load()); }})
          .startSyncThread(stop);
    });
    ASSERT_TRUE(Eventually([&] { return log_.Text().find("Sync period:") != std::string::npos; }));
  }
  // The load and store are separate steps, which works because only the test thread writes the
  // offset.
  void Advance(std::chrono::seconds by) { offset_ = offset_.load() + by; }
  // Lets several ticks pass at the current time.
  void Settle() { std::this_thread::sleep_for(30ms); }
  std::string status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  void SetStatus(std::string s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }

  TempDataFolder folder_;
  log::testing::ScopedLogSink log_;
  testing::Wire wire_;
  CountingSync sync_;
  std::unique_ptr<core::FlagWatcher> flags_ = core::NewFlagWatcher();
  // The error-report clock reads a wall clock the test moves.
  std::atomic<std::chrono::system_clock::time_point> wall_{std::chrono::system_clock::now()};
  log::ReportClock report_clock_{[this] { return wall_.load(); }};
  // The fake clock starts one hour past the clock's epoch and moves only through Advance.
  std::atomic<std::chrono::steady_clock::duration> offset_{std::chrono::hours(1)};
  std::mutex mu_;
  std::string status_ = "approved";
  std::jthread thread_;
};

// A period past the clock's nanosecond range once made every tick count as due.
TEST_F(SyncThreadTest, AbsurdPeriodDoesNotSyncEveryTick) {
  // 9999999999 seconds is logged as 2592000, which is thirty days. So a day later nothing is due,
  // and the first sync runs only after another thirty days.
  folder_.Write("2way_sync_period", "9999999999");
  flags_->Set({core::FlagDeviceStatusReady});
  Start();
  EXPECT_THAT(log_.Text(), HasSubstr("Sync period: 2592000"));
  Advance(24h);
  Settle();
  EXPECT_EQ(sync_.local_syncs, 0);
  Advance(30 * 24h);
  ASSERT_TRUE(Eventually([&] { return sync_.local_syncs == 1; }));
}

TEST_F(SyncThreadTest, LocalSyncComesOnePeriodAfterStartAndOnlyWhenApprovedAndReady) {
  folder_.Write("2way_sync_period", "60");
  flags_->Set({core::FlagDeviceStatusReady});
  Start();
  EXPECT_THAT(log_.Text(), HasSubstr("Sync period: 60"));
  Advance(59s);
  Settle();
  EXPECT_EQ(sync_.local_syncs, 0) << "before one full period";
  Advance(1s);
  ASSERT_TRUE(Eventually([&] { return sync_.local_syncs == 1; }));
  Advance(30s);
  Settle();
  // last_sync moved to the sync at 60 s, so at 90 s only 30 s have passed.
  EXPECT_EQ(sync_.local_syncs, 1) << "the period counts from the last sync";

  // Due, but held back while a condition fails; it runs the tick the condition holds again.
  Advance(60s);
  // At 150 s the sync is due, but the status is restricted. Then the ready flag is cleared while
  // the status is approved, so neither settle brings a sync.
  SetStatus("restricted");
  Settle();
  flags_->Unset({core::FlagDeviceStatusReady});
  SetStatus("approved");
  Settle();
  EXPECT_EQ(sync_.local_syncs, 1);
  flags_->Set({core::FlagDeviceStatusReady});
  ASSERT_TRUE(Eventually([&] { return sync_.local_syncs == 2; }));
  // The sync thread asks only for local syncs.
  EXPECT_EQ(sync_.remote_syncs, 0);

  // Resetting the jthread stops and joins it, so the stop line is already logged when the check
  // runs.
  thread_ = {};
  EXPECT_THAT(log_.Text(), HasSubstr("[syncThread] stopped"));
}

TEST_F(SyncThreadTest, DefaultPeriodIsTwelveHours) {
  flags_->Set({core::FlagDeviceStatusReady});
  Start();
  // Twelve hours is 43200 s. One second short of that, nothing runs.
  Advance(12h - 1s);
  Settle();
  EXPECT_EQ(sync_.local_syncs, 0);
  Advance(1s);
  EXPECT_TRUE(Eventually([&] { return sync_.local_syncs == 1; }));
}

TEST_F(SyncThreadTest, LogReportSendsEachLogFileOnceWhileConnected) {
  folder_.Write("log/service.log", "one\ntwo\n");
  folder_.Write("log/stderr.txt", "panic: nothing\n");
  report_clock_.NotifyErrorFired();
  wall_ = wall_.load() + 1min;  // past the settling time
  Start();
  Settle();
  // The report is due, but it waits for FlagWebsocketConnected.
  EXPECT_TRUE(wire_.SentSoFar().empty()) << "not while disconnected";

  flags_->Set({core::FlagWebsocketConnected});
  ASSERT_TRUE(Eventually(
      [&] { return log_.Text().find("really send log report once") != std::string::npos; }));
  Settle();
  std::vector<std::string> files;
  for (const auto& message : wire_.SentSoFar()) {
    EXPECT_EQ(message.channel, "deviceLog");
    auto report = base::json::Decode<cloud::protocol::DeviceLogMessage>(message.data.text);
    ASSERT_TRUE(report);
    files.push_back(report->file);
    if (report->file == "stderr.txt") {
      // The file's trailing newline shows up as an empty last line.
      EXPECT_THAT(*report->logs, ElementsAre("panic: nothing", ""));
    }
  }
  // The extra settle after the log line shows that no second round of reports followed.
  EXPECT_THAT(files, UnorderedElementsAre("service.log", "stderr.txt")) << "one report, once";
}

}  // namespace
}  // namespace orra::agent
