/*
 * Tests loginManager through stub Links: the fixture records each sent query as JSON, counts
 * closeConnection calls, and toggles connectivity and the stop token. Blocking requests run on
 * std::async threads. AwaitPending polls pendingCount so that Done is called only after the
 * request has registered; otherwise Done would find nothing and the request would wait out its
 * time-out.
 */
#include "cloud_signin/login_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "cloud/conversation.h"
#include "cloud_signin/errors.h"
#include "log/testing/log_sink.h"

namespace orra::cloud_signin {
namespace {

using ::orra::base::testing::IsError;
using ::orra::base::testing::IsOk;
using ::orra::log::testing::ScopedLogSink;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Builds a user record with only the id, name and status set.
accounts::UserCtx Record(std::string id, std::string name, std::string status = "") {
  accounts::UserCtx user;
  user.UserID = std::move(id);
  user.Username = std::move(name);
  user.UserStatus = std::move(status);
  return user;
}

// A login manager over a recorded query queue and connection.
class LoginManagerTest : public ::testing::Test {
 protected:
  loginManager& Manager() { return manager_; }

  // Waits (for at most a hang guard) until `n` requests are pending.
  void AwaitPending(size_t n) {
    base::testing::Eventually([&] { return Manager().pendingCount() == n; });
    ASSERT_EQ(Manager().pendingCount(), n);
  }

  // The 60 s default outlasts any test, so only Done or stopping ends these waits.
  std::future<base::Result<accounts::UserCtx>> RequestAsync(std::string name,
                                                            std::chrono::seconds timeout = 60s) {
    return std::async(std::launch::async,
                      [this, name, timeout] { return Manager().Request(name, timeout); });
  }

  std::vector<std::string> Sent() {
    std::lock_guard guard(mu_);
    return sent_;
  }

  std::mutex mu_;
  std::vector<std::string> sent_;
  // Returned by every sendQuery call; empty by default, which means success.
  base::Error send_error_;
  std::atomic<int> closed_{0};
  std::atomic<bool> connected_{true};
  std::stop_source stop_;
  // Made with the fixture, before any thread of a test can reach it.
  loginManager manager_{loginManager::Links{
      .sendQuery =
          [this](const cloud::protocol::GetUsers& query) {
            // Guarded because sendQuery runs on the async request threads while the test body
            // reads Sent.
            std::lock_guard guard(mu_);
            sent_.push_back(base::json::Encode(query));
            return send_error_;
          },
      .closeConnection = [this] { ++closed_; },
      .connected = [this] { return connected_.load(); },
      .stop = stop_.get_token(),
  }};
};

TEST_F(LoginManagerTest, OfflineTimesOutAtOnceWithoutQueueingOrRegistering) {
  connected_ = false;
  EXPECT_THAT(Manager().Request("alice", 60s), IsError(ErrLoginRequestTimeout()));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Manager().pendingCount(), 0u);
  EXPECT_EQ(closed_, 0);
}

TEST_F(LoginManagerTest, AnsweredRequestGivesTheRecordAndSendsOneQueryByName) {
  auto result = RequestAsync("alice");
  AwaitPending(1);
  accounts::UserCtx record = Record("u1", "alice", "Active");
  Manager().Done(record, false);
  base::Result<accounts::UserCtx> got = result.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, record);
  // The query names the user as written, with version 0 and the username id type.
  EXPECT_EQ(Sent(), std::vector<std::string>{
                        R"({"users":[{"id":"alice","version":0}],"idType":"Username"})"});
  EXPECT_EQ(Manager().pendingCount(), 0u);
  EXPECT_EQ(closed_, 0);
}

TEST_F(LoginManagerTest, ForbiddenAnswerGivesUserForbidden) {
  auto result = RequestAsync("bob");
  AwaitPending(1);
  Manager().Done(Record("", "bob"), true);
  EXPECT_THAT(result.get(), IsError(ErrUserForbidden()));
  EXPECT_EQ(closed_, 0);
}

TEST_F(LoginManagerTest, OneDoneCompletesWaitersOfEveryLetterCaseAndNoOtherName) {
  auto lower = RequestAsync("alice");
  auto upper = RequestAsync("ALICE");
  // Only bob's own 1 s time-out ends his wait, because the answer for Alice does not match his
  // name.
  auto other = RequestAsync("bob", 1s);
  AwaitPending(3);
  Manager().Done(Record("u1", "Alice"), false);
  EXPECT_EQ(lower.get()->UserID, "u1");
  EXPECT_EQ(upper.get()->UserID, "u1");
  EXPECT_THAT(other.get(), IsError(ErrLoginRequestTimeout()));
}

TEST_F(LoginManagerTest, TimeoutClosesTheConnectionAndALateAnswerChangesNothing) {
  // The 20 ms wait runs on the test thread, so no AwaitPending is needed; the time-out closes the
  // connection exactly once.
  EXPECT_THAT(Manager().RequestFor("alice", 20ms), IsError(ErrLoginRequestTimeout()));
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(Manager().pendingCount(), 0u);
  // The request was already erased by its own wait, so the late answer finds nothing to complete.
  Manager().Done(Record("", "alice"), false);
  EXPECT_EQ(Manager().pendingCount(), 0u);
  // A new request is not completed by the earlier answer.
  EXPECT_THAT(Manager().RequestFor("alice", 20ms), IsError(ErrLoginRequestTimeout()));
}

TEST_F(LoginManagerTest, FailedQueueingLeavesNoPendingRequest) {
  struct Case {
    base::Error send_error;
    const base::Error* want;
    bool logged;
  } cases[] = {
      {cloud::ErrWebsocketTimeout(), &ErrLoginRequestTimeout(), false},
      {base::Error::New("Fail to dump message: bad"), &ErrInternal(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send_error.Text());
    // Both cases fail before any wait, so neither Done nor a time-out is involved and the request
    // is removed right away.
    send_error_ = c.send_error;
    // Captures log output for this case only; only the internal-error path writes a log line.
    ScopedLogSink logged;
    EXPECT_THAT(Manager().Request("alice", 60s), IsError(*c.want));
    std::string out = logged.Text();
    EXPECT_EQ(Manager().pendingCount(), 0u);
    EXPECT_EQ(closed_, 0) << "only a wait that timed out closes the connection";
    EXPECT_EQ(out.find("failed to buffer response Fail to dump message: bad") != std::string::npos,
              c.logged)
        << out;
  }
  EXPECT_EQ(ErrInternal().Text(), "Internal error");
}

TEST_F(LoginManagerTest, StoppingTheAgentEndsAWaitAsATimeout) {
  auto result = RequestAsync("alice", 3600s);
  AwaitPending(1);
  // Stopping ends a wait that otherwise has an hour left.
  stop_.request_stop();
  EXPECT_THAT(result.get(), IsError(ErrLoginRequestTimeout()));
  EXPECT_EQ(Manager().pendingCount(), 0u);
}

}  // namespace
}  // namespace orra::cloud_signin
