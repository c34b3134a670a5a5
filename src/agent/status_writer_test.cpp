/*
 * Drives StatusWriter through fake links whose answers the fixture's fields control: a temporary
 * data folder, a real flag watcher, a settable clock and a counter of cached-user queries. One
 * test steps Collect by hand through connections, counts and errors, checking the carried times at
 * each step. The other two run Run on a thread and poll the file or the notified text with
 * Eventually until it shows the wanted state, then stop the thread by leaving its block.
 */
#include "agent/status_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "core/testing/temp_data_folder.h"

namespace orra::agent {
namespace {

using namespace std::chrono_literals;
using core::testing::TempDataFolder;
using ::orra::base::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts seconds from the Unix epoch, so At(450) becomes a last_error_time of 450 after
// UnixSeconds.
std::chrono::system_clock::time_point At(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

class StatusWriterTest : public ::testing::Test {
 protected:
  // A test may change these links before it builds a writer. The 2 ms tick lets Run's loop notice
  // changes quickly.
  StatusWriter::Links Links() {
    return {
        .flags = *flags_,
        .device_status = [] { return std::string("approved"); },
        .master_key_held = [this] { return key_held_; },
        .cached_users = [this]() -> base::Result<int64_t> {
          // Every call is counted, so the first test can prove the count is never asked while the
          // database is not ready.
          ++user_counts_;
          // A negative users_ makes the count fail.
          if (users_ < 0) return tl::unexpected(base::Error::New("database is locked"));
          return users_;
        },
        .pending_activities = [] { return base::Result<int64_t>(5); },
        .last_error = [this] { return last_error_; },
        .start_failure = [this] { return start_failure_; },
        .path = folder_.File(std::string(kStatusFileName)),
        .tick = 2ms,
        .now = [this] { return At(now_); },
    };
  }

  TempDataFolder folder_;
  std::unique_ptr<core::FlagWatcher> flags_ = core::NewFlagWatcher();
  bool key_held_ = false;
  int64_t users_ = 0;
  int user_counts_ = 0;
  std::optional<log::LoggedError> last_error_;
  std::string start_failure_;
  // Atomic because Run reads the clock on its own thread while the test body sets it.
  std::atomic<int64_t> now_{100};
};

TEST_F(StatusWriterTest, CollectFollowsTheAgentThroughConnectionsAndChanges) {
  StatusWriter writer(Links());

  // From an empty previous snapshot the state differs, so changed becomes now_, which starts at
  // 100.
  StatusSnapshot s = writer.Collect({});
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.last_connected, 0);
  EXPECT_THAT(s.flags, IsEmpty());
  EXPECT_EQ(s.cached_users, std::nullopt);
  EXPECT_EQ(user_counts_, 0) << "the verifier database is not asked before it is ready";
  EXPECT_EQ(s.pending_activities, 5);
  EXPECT_EQ(s.changed, 100);
  EXPECT_EQ(s.pid, getpid());

  struct Step {
    int64_t now;
    bool connected;
    int64_t want_last_connected;
    int64_t want_changed;
  };
  // A connection counts from the tick that first sees it; a steady state changes nothing.
  for (const Step& step : std::vector<Step>{
           {200, true, 200, 200},
           {300, true, 200, 200},
           {400, false, 200, 400},
           {500, true, 500, 500},
       }) {
    SCOPED_TRACE(step.now);
    // At 400, going offline keeps last_connected at 200, but online differs, so changed becomes
    // 400. At 500 a new edge stamps both.
    now_ = step.now;
    if (step.connected) {
      flags_->Set({core::FlagWebsocketConnected});
    } else {
      flags_->Unset({core::FlagWebsocketConnected});
    }
    s = writer.Collect(s);
    EXPECT_EQ(s.online, step.connected);
    EXPECT_EQ(s.last_connected, step.want_last_connected);
    EXPECT_EQ(s.changed, step.want_changed);
  }

  // The websocket flag is still set from the last step, so three names come out in kFlagNames
  // order.
  flags_->Set({core::FlagVerifierDbReady, core::FlagMasterKeyReady});
  key_held_ = true;
  users_ = -1;  // a count that fails is shown as unknown, never as zero
  s = writer.Collect(s);
  EXPECT_TRUE(s.verifier_db_ready);
  EXPECT_TRUE(s.master_key_held);
  EXPECT_EQ(s.cached_users, std::nullopt);
  EXPECT_THAT(s.flags, ElementsAre("verifier_db_ready", "master_key_ready", "websocket_connected"));
  users_ = 7;
  last_error_ = log::LoggedError{At(450), "lib_service", "Unable to init verifier db (x)"};
  s = writer.Collect(s);
  EXPECT_EQ(s.cached_users, 7);
  EXPECT_EQ(s.last_error_time, 450);
  EXPECT_EQ(s.last_error, "Unable to init verifier db (x)");

  // A failed start stays the reason the agent ended, whatever the workers log after it.
  start_failure_ = "the logon socket cannot be made";
  last_error_ = log::LoggedError{At(460), "lib_service", "Unable to get users group name"};
  s = writer.Collect(s);
  EXPECT_EQ(s.start_failed, "the logon socket cannot be made");
  EXPECT_EQ(s.last_error, "Unable to get users group name");
}

TEST_F(StatusWriterTest, RunWritesOwnerOnlyOnChangeKeepsTheLastConnectionAndWritesAtStop) {
  const std::string path = folder_.File(std::string(kStatusFileName));
  StatusSnapshot earlier;
  earlier.last_connected = 42;
  earlier.online = true;  // an earlier run's state is not this run's
  // Seeds the file an earlier run would leave, so earlier() has a connection time to carry over.
  ASSERT_TRUE(WriteStatusSnapshot(path, earlier).ok());

  auto read = [&] { return ReadStatusSnapshot(path); };
  {
    std::jthread thread([&](std::stop_token stop) { StatusWriter(Links()).Run(stop); });
    // This process's pid shows that the writer's first write replaced the seeded file.
    ASSERT_TRUE(Eventually([&] {
      auto s = read();
      return s && s->pid == getpid();
    }));
    // Only last_connected survives from the seeded file; online is gathered afresh.
    EXPECT_EQ(read()->last_connected, 42);
    EXPECT_FALSE(read()->online);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Checks the permission bits left by WriteStatusSnapshot's mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    now_ = 900;
    // A connection edge at clock 900 stamps last_connected 900.
    flags_->Set({core::FlagWebsocketConnected});
    ASSERT_TRUE(Eventually([&] {
      auto s = read();
      return s && s->online;
    }));
    EXPECT_EQ(read()->last_connected, 900);
    flags_->Unset({core::FlagWebsocketConnected});
    // The count is asked only after the database flag is set, so 3 can only appear together with
    // that flag.
    users_ = 3;
    flags_->Set({core::FlagVerifierDbReady});
    // Leaving the block joins the thread after this request, so the reads below see the write at
    // stop.
    thread.request_stop();
  }
  // The stop's own write has the last state, whatever the last tick saw.
  auto last = read();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->online);
  EXPECT_EQ(last->cached_users, 3);
}

TEST_F(StatusWriterTest, TellsTheServiceManagerEachChangedState) {
  std::mutex mu;
  std::vector<std::string> told;
  StatusWriter::Links deps = Links();
  // Guarded by a mutex because Run calls this from the writer thread while the test reads it.
  deps.notify_status = [&](std::string_view text) {
    std::lock_guard lock(mu);
    told.emplace_back(text);
  };
  auto last_told = [&] {
    std::lock_guard lock(mu);
    return told.empty() ? std::string() : told.back();
  };
  {
    std::jthread thread([&](std::stop_token stop) { StatusWriter(deps).Run(stop); });
    ASSERT_TRUE(Eventually([&] { return last_told() == "approved, offline"; }));
    users_ = 2;
    flags_->Set({core::FlagWebsocketConnected, core::FlagVerifierDbReady});
    // Setting both flags together means the next changed snapshot is both online and counts users.
    ASSERT_TRUE(Eventually([&] { return last_told() == "approved, online, 2 users"; }));
  }
}

}  // namespace
}  // namespace orra::agent
