/*
 * Tests the per-uid limiter directly, then the restricted handlers end to end through a real
 * Server on a local socket. OwnAccountTest starts a server whose stub handlers count their calls,
 * allows no uid outright, and maps the peer uid through the PeerAccountFn each test passes. A
 * jthread keeps accepting connections until Close makes Handle fail. Each test dials clients and
 * compares the raw JSON answers and the stub counters.
 */
#include "logon/own_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "logon/client/client.h"
#include "logon/server.h"
#include "platform/local_socket.h"

namespace orra::logon {
namespace {

using ::orra::base::testing::IsOk;
using namespace std::chrono_literals;

TEST(AttemptLimiterTest, AFewHandshakesAMinuteForEachUid) {
  AttemptLimiter limiter;
  const auto start = AttemptLimiter::Clock::now();
  for (size_t i = 0; i < kOwnAccountAttempts; ++i) {
    EXPECT_TRUE(limiter.Admit(1000, start + std::chrono::seconds(i))) << i;
  }
  // Attempts at 0 through 4 s fill the window with five entries, so a sixth at 10 s is refused.
  EXPECT_FALSE(limiter.Admit(1000, start + 10s));
  EXPECT_TRUE(limiter.Admit(1001, start + 10s)) << "another person's attempts are their own";
  // A refused attempt does not count: once the first attempt is a window old, one more may go.
  EXPECT_FALSE(limiter.Admit(1000, start + kOwnAccountWindow - 1ms));
  // At exactly one window after start the first attempt expires, leaving four, so this one is
  // admitted; the next one at the same instant makes five again and is refused.
  EXPECT_TRUE(limiter.Admit(1000, start + kOwnAccountWindow));
  EXPECT_FALSE(limiter.Admit(1000, start + kOwnAccountWindow));
}

// A handshake refusal has the ResponseWithError shape, with an error key, while a router refusal
// is a Response with an ErrorResult under data; 5 is kCodeUserForbidden and 2 is
// kCodeInvalidRequest.
const std::string kForbidden = R"({"success":false,"error":{"code":5,"reason":"user forbidden"}})";
const std::string kNotOffered =
    R"({"success":false,"data":{"code":2,"reason":"action not offered"}})";
const std::string kSignedIn = R"({"success":true,"error":{"code":0,"reason":""}})";

// A server that allows no uid outright, so this test's own client (root or not) is served the
// restricted way as the account `peerAccount` names.
class OwnAccountTest : public ::testing::Test {
 protected:
  void Start(PeerAccountFn peerAccount) {
    auto listener = platform::ListenLocal(path_, {}, platform::SocketReach::kEveryone);
    ASSERT_TRUE(listener) << listener.error().Text();
    ServerHandlers handlers{
        [this](const base::json::Raw&, IChannel& channel,
               std::stop_token) -> base::Result<std::string> {
          ++handshakes_;
          ResponseWithError answer;
          answer.success = true;
          responseClient(answer, channel);
          // Returns 32 bytes as the handshake result; the test later gives the client the same
          // bytes with AddKey.
          return std::string(32, 'k');
        },
        [this](bool, const Request&, IChannel& channel, std::stop_token, std::string_view) {
          ++routed_;
          responseClient(Response{}, channel);
        }};
    // The empty uid set admits no client outright, so every peer goes through peerAccount.
    server_ = std::make_unique<Server>(
        std::move(*listener), handlers, std::set<uid_t>{},
        [] { return std::chrono::milliseconds(10s); }, std::move(peerAccount));
    accept_ = std::jthread([s = server_.get()] {
      // Loops until Handle returns an error, which Close in TearDown causes, so the thread can be
      // joined.
      while (s->Handle().ok()) {
      }
    });
  }
  void TearDown() override {
    if (server_) {
      EXPECT_THAT(server_->Close(), IsOk());
    }
    // Joins the accept thread only after Close, because the loop ends only once Handle fails.
    accept_ = {};
  }
  std::unique_ptr<Client> Dial() {
    auto c = Client::Dial(path_, 10s);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  static std::string SignInAs(Client& c, const std::string& name) {
    auto answer = c.Call("auth", base::json::Raw{R"({"username":")" + name + R"("})"});
    // A failed call comes back as its error text in angle brackets, so a transport failure shows
    // up in the equality check instead of aborting the test.
    return answer ? *answer : "<" + answer.error().Text() + ">";
  }

  base::testing::TempFolder temp_{"orra-own-account"};
  const std::string path_ = temp_.File("agent.sock");
  std::unique_ptr<Server> server_;
  std::jthread accept_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> routed_{0};
};

TEST_F(OwnAccountTest, AClientMaySignInAsItsOwnAccountAndDoNothingElse) {
  const uid_t self = ::geteuid();
  Start([self](uid_t uid) -> std::optional<std::string> {
    if (uid == self) return "carol";
    return std::nullopt;
  });
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // 0666 follows from creating the listener with SocketReach::kEveryone.
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "every local user reaches the socket";

  auto c = Dial();
  ASSERT_NE(c, nullptr);
  // Before any handshake, an action is refused with the restricted router's answer.
  EXPECT_EQ(*c->Call("get_random_key", {}), kNotOffered);
  EXPECT_EQ(SignInAs(*c, "alice"), kForbidden);
  EXPECT_EQ(SignInAs(*c, "Carol"), kForbidden) << "the account's own spelling only";
  // Refused names never reach the stub handshake.
  EXPECT_EQ(handshakes_.load(), 0);

  EXPECT_EQ(SignInAs(*c, "carol"), kSignedIn);
  EXPECT_EQ(handshakes_.load(), 1);
  // Gives the client the same 32 bytes the stub handshake returned, so both ends hold that key for
  // the calls that follow.
  ASSERT_THAT(c->AddKey(std::string(32, 'k')), IsOk());
  // Signed in, the connection still offers nothing but the handshake.
  for (const char* action : {"check_login", "add_activity", "create_account", "get_random_key"}) {
    EXPECT_EQ(*c->Call(action, {}), kNotOffered) << action;
  }
  EXPECT_EQ(routed_.load(), 0);
}

TEST_F(OwnAccountTest, HandshakesBeyondTheBoundAreRefusedOnEveryConnection) {
  // Every uid maps to carol, and the limit holds across separate connections, so attempts add up
  // over the loop.
  Start([](uid_t) -> std::optional<std::string> { return "carol"; });
  for (size_t i = 0; i < kOwnAccountAttempts; ++i) {
    auto c = Dial();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(SignInAs(*c, "carol"), kSignedIn) << i;
  }
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  // Code 1 is kCodeOther.
  EXPECT_EQ(SignInAs(*c, "carol"),
            R"({"success":false,"error":{"code":1,"reason":"too many sign-in attempts"}})");
  EXPECT_EQ(handshakes_.load(), static_cast<int>(kOwnAccountAttempts));
}

TEST_F(OwnAccountTest, AUidWithoutALocalAccountIsNotServed) {
  Start([](uid_t) -> std::optional<std::string> { return std::nullopt; });
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  // With no account for the uid, the call fails outright instead of receiving a JSON refusal, and
  // neither stub handler runs.
  EXPECT_FALSE(c->Call("get_random_key", {}));
  EXPECT_EQ(handshakes_.load() + routed_.load(), 0);
}

}  // namespace
}  // namespace orra::logon
