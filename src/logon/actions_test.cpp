/*
 * Tests the action table and handlers against fakes. Deps wires ActionLinks to counters, flags and
 * switches in the fixture, and Call dispatches one request over a RecordingChannel and returns the
 * single message written. The cases cover which actions each device status offers, one shared
 * unsealing of the r key and its release after the last answer, and the answers to missing or
 * malformed data. They also cover activity time conversion and its limits, write failures, the
 * waits of set_connected and their give-up paths (including over a real socket), and
 * create_account's check against the name proved on the connection.
 */
#include "logon/actions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/testing/error_matchers.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "logon/client/client.h"
#include "logon/server.h"

namespace orra::logon {
namespace {

using ::orra::base::testing::IsOk;
using namespace std::chrono_literals;

// Collects what the router writes; the first `failWrites` writes fail.
class RecordingChannel : public IChannel {
 public:
  // Read always yields no message; the router only writes.
  base::Result<std::optional<std::string>> Read() override { return std::nullopt; }
  // Each failing write consumes one of failWrites, so with 1 the answer fails and the follow-up
  // error is recorded.
  base::Error Write(std::string_view message) override {
    if (failWrites > 0) {
      --failWrites;
      return base::Error::New("broken pipe");
    }
    written.emplace_back(message);
    return {};
  }
  // Atomic because a test thread sets it while set_connected polls it from another thread.
  bool PeerClosed() const override { return peerClosed.load(); }

  int failWrites = 0;
  std::atomic<bool> peerClosed{false};
  std::vector<std::string> written;
};

// The arguments of one addToCache call, kept for checking.
struct Recorded {
  uint64_t id;
  int level;
  std::chrono::system_clock::time_point time;
  std::string actor, event;
  std::vector<std::string> args;
};

class ActionsTest : public ::testing::Test {
 protected:
  ActionLinks Deps() {
    ActionLinks deps;
    deps.flags = &flags_;
    // Closing drops the connected flag, which is what the offline wait of set_connected waits for.
    deps.closeCloudConnection = [this] {
      ++closes_;
      flags_.Unset({core::FlagWebsocketConnected});
    };
    deps.agent_stop = agent_stop_.get_token();
    // db_broken_ makes the sealed key unreadable, the path that answers "db access error".
    deps.sealedRandomKey = [this]() -> base::Result<std::string> {
      if (db_broken_) return base::Fail(base::Error::New("database is locked"));
      return std::string("sealed");
    };
    // Checks it receives what sealedRandomKey gave and returns a Protector over a fixed plaintext,
    // whose base64 the key tests compare against.
    deps.masterDecrypt =
        [](std::string_view sealed) -> base::Result<std::unique_ptr<vault::Protector>> {
      EXPECT_EQ(sealed, "sealed");
      auto key = std::make_unique<vault::Protector>();
      std::string plain = "r-key-bytes";
      if (base::Error err = key->Set(plain); err.failed()) return base::Fail(err);
      return key;
    };
    deps.masterKeyReady = [this] { return master_ready_.load(); };
    deps.notifyErrorFired = [this] { ++errors_fired_; };
    deps.addToCache = [this](uint64_t id, int level, std::chrono::system_clock::time_point time,
                             std::string actor, std::string event, std::vector<std::string> args) {
      recorded_.push_back({id, level, time, actor, event, args});
    };
    return deps;
  }

  // Expects exactly one written message, holding Dispatch to its one-answer rule; the empty stop
  // token never fires, so only agent_stop_ can end a wait here.
  std::string Call(const Router& router, std::string action, std::string data,
                   bool authenticated = true) {
    RecordingChannel channel;
    router.Dispatch(authenticated, Request{std::move(action), base::json::Raw{std::move(data)}},
                    channel, {});
    EXPECT_EQ(channel.written.size(), 1u);
    return channel.written.empty() ? "" : channel.written.back();
  }

  // The static_cast relies on Router registering a GetRandomKeyHandler under get_random_key; at()
  // throws on a limited table.
  GetRandomKeyHandler& KeyHandler(const Router& router) {
    return static_cast<GetRandomKeyHandler&>(*router.routeMap().at("get_random_key").Handler);
  }

  core::FlagWatcher flags_;
  std::stop_source agent_stop_;
  std::atomic<int> closes_{0};
  std::atomic<bool> master_ready_{false};
  int errors_fired_ = 0;
  bool db_broken_ = false;
  std::vector<Recorded> recorded_;
};

// Code 2 answers of the router and of request parsing.
const std::string kNotOffered =
    R"({"success":false,"data":{"code":2,"reason":"action not offered"}})";
const std::string kRequestError = R"({"success":false,"data":{"code":2,"reason":"request error"}})";
const std::string kEmptyOk = R"({"success":true,"data":{}})";

TEST_F(ActionsTest, TheTableFollowsTheDeviceStatus) {
  const std::vector<std::string> limited = {"removed", "restricted", "device_uuid_duplicated",
                                            "device_signature_changed"};
  const std::vector<std::string> full = {"approved", "staged", "init", "newly_installed",
                                         "uninstalling"};
  for (const auto& [statuses, offered] :
       {std::make_pair(limited, false), std::make_pair(full, true)}) {
    for (const std::string& status : statuses) {
      SCOPED_TRACE(status);
      auto router = getIpcRouteMap(status, Deps());
      // set_connected is always there: with data null it waits to go offline, so only its
      // presence is checked here.
      EXPECT_TRUE(router->routeMap().contains("set_connected"));
      EXPECT_FALSE(router->routeMap().at("set_connected").NeedAuthenticated);
      // For a full table each action answers normally; the flag and master_ready_ are unset, so
      // both checks report ready false.
      EXPECT_EQ(Call(*router, "check_login", R"({"process_id":42})") == kEmptyOk, offered);
      EXPECT_EQ(Call(*router, "check_websocket_connected", "") ==
                    R"({"success":true,"data":{"ready":false}})",
                offered);
      EXPECT_EQ(
          Call(*router, "check_master_key", "") == R"({"success":true,"data":{"ready":false}})",
          offered);
      EXPECT_EQ(Call(*router, "add_activity", "{}") == kEmptyOk, offered);
      EXPECT_EQ(Call(*router, "get_random_key", "{}").starts_with(R"({"success":true)"), offered);
      if (!offered) {
        // On a limited table get_random_key is absent, not refused for authentication.
        EXPECT_EQ(Call(*router, "get_random_key", "{}"), kNotOffered);
      }
      // auth is never in the table, and lookup is case-sensitive, so a differently cased action is
      // not offered either.
      EXPECT_EQ(Call(*router, "auth", "{}"), kNotOffered);
      EXPECT_EQ(Call(*router, "Check_Login", "{}"), kNotOffered);
    }
  }
}

TEST_F(ActionsTest, RandomKeyNeedsAnAuthenticatedConnectionAndLeavesTheCountAlone) {
  auto router = getIpcRouteMap("approved", Deps());
  EXPECT_EQ(Call(*router, "get_random_key", "{}", /*authenticated=*/false),
            R"({"success":false,"data":{"code":4,"reason":"action requires"}})");
  // The refusal never reached Handle, so nothing was unsealed.
  EXPECT_EQ(KeyHandler(*router).Decryptions(), 0);
  // base64("r-key-bytes"), as `printf r-key-bytes | base64` gives it.
  EXPECT_EQ(Call(*router, "get_random_key", R"({"username":"x"})"),
            R"({"success":true,"data":{"key":"ci1rZXktYnl0ZXM="}})");
  // AfterHandle already ran inside Dispatch, bringing the count back to zero.
  EXPECT_FALSE(KeyHandler(*router).HoldsKey());
}

// Calls Handle and AfterHandle directly so that two requests are open at once.
TEST_F(ActionsTest, OverlappingRandomKeyRequestsDecryptOnceAndWipeAfterTheLast) {
  auto router = getIpcRouteMap("approved", Deps());
  GetRandomKeyHandler& handler = KeyHandler(*router);
  RecordingChannel channel;
  const CallContext context{channel, {}, {}};
  const Response first = handler.Handle(base::json::Raw{"{}"}, context);
  const Response second = handler.Handle(base::json::Raw{"{}"}, context);
  EXPECT_TRUE(first.success && second.success);
  EXPECT_EQ(handler.Decryptions(), 1);
  handler.AfterHandle(first);
  // One of two references is still outstanding, so the key stays.
  EXPECT_TRUE(handler.HoldsKey());
  handler.AfterHandle(second);
  EXPECT_FALSE(handler.HoldsKey());
  const Response third = handler.Handle(base::json::Raw{"{}"}, context);
  handler.AfterHandle(third);
  EXPECT_EQ(handler.Decryptions(), 2);
  EXPECT_EQ(third.data.text, R"({"key":"ci1rZXktYnl0ZXM="})");
}

// The first request counts, fails to unseal and is still paired by AfterHandle.
TEST_F(ActionsTest, RandomKeyFailuresAreCodeOneAndStillPairTheCount) {
  db_broken_ = true;
  auto router = getIpcRouteMap("approved", Deps());
  EXPECT_EQ(Call(*router, "get_random_key", "{}"),
            R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  db_broken_ = false;
  // Had the failed request kept a count, this key would never be wiped.
  EXPECT_EQ(Call(*router, "get_random_key", "{}"),
            R"({"success":true,"data":{"key":"ci1rZXktYnl0ZXM="}})");
  EXPECT_FALSE(KeyHandler(*router).HoldsKey());
}

TEST_F(ActionsTest, MissingOrNullDataIsAnsweredPerAction) {
  auto router = getIpcRouteMap("approved", Deps());
  master_ready_ = true;
  flags_.Set({core::FlagWebsocketConnected});
  struct Case {
    std::string action, data, want;
  };
  // Empty data fails decoding for actions that parse it; add_activity's failures carry no code,
  // the checks ignore their data, and "null" decodes to a default request.
  const std::vector<Case> cases = {
      {"set_connected", "", kRequestError},
      {"check_login", "", kRequestError},
      {"check_login", R"({"process_id":-1})", kRequestError},
      {"get_random_key", "", kRequestError},
      {"add_activity", "", R"({"success":false,"data":{}})"},
      {"add_activity", R"({"level":"high"})", R"({"success":false,"data":{}})"},
      {"check_websocket_connected", "", R"({"success":true,"data":{"ready":true}})"},
      {"check_master_key", "", R"({"success":true,"data":{"ready":true}})"},
      {"check_login", "null", kEmptyOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(*router, c.action, c.data), c.want) << c.action << " " << c.data;
  }
  // get_random_key with empty data fails parsing before any unsealing.
  EXPECT_EQ(KeyHandler(*router).Decryptions(), 0);
}

TEST_F(ActionsTest, CheckLoginFiresTheErrorReport) {
  auto router = getIpcRouteMap("approved", Deps());
  // The largest unsigned 64-bit number is accepted as a process id.
  EXPECT_EQ(Call(*router, "check_login", R"({"process_id":18446744073709551615})"), kEmptyOk);
  EXPECT_EQ(errors_fired_, 1);
}

TEST_F(ActionsTest, AddActivityRecordsWhatItGetsAtTheMillisecond) {
  auto router = getIpcRouteMap("approved", Deps());
  // 1700000000123 ms splits into 1700000000 whole seconds and 123 ms, checked below through the
  // UTC text and the remainder.
  EXPECT_EQ(Call(*router, "add_activity",
                 R"({"level":3,"log_time":1700000000123,"actor":"alice","event":"login_ok",)"
                 R"("display_args":["alice","pc"]})"),
            kEmptyOk);
  // A negative time is kept as a point before the epoch, -1500 ms here.
  EXPECT_EQ(Call(*router, "add_activity", R"({"log_time":-1500})"), kEmptyOk);
  ASSERT_EQ(recorded_.size(), 2u);
  const Recorded& r = recorded_[0];
  EXPECT_EQ(r.id, 0u);
  EXPECT_EQ(r.level, 3);
  // 2023-11-14 22:13:20.123 UTC (`date -u -d @1700000000.123`).
  std::time_t seconds = std::chrono::system_clock::to_time_t(r.time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  EXPECT_STREQ(text, "2023-11-14 22:13:20");
  EXPECT_EQ(r.time.time_since_epoch() % 1s, 123ms);
  EXPECT_EQ(r.actor, "alice");
  EXPECT_EQ(r.event, "login_ok");
  EXPECT_EQ(r.args, (std::vector<std::string>{"alice", "pc"}));
  EXPECT_EQ(recorded_[1].time.time_since_epoch(), -1500ms);
}

// Past the clock's range the conversion wrapped around to a date nobody sent.
TEST_F(ActionsTest, AddActivityRefusesATimeTheClockCannotHold) {
  auto router = getIpcRouteMap("approved", Deps());
  // The largest and smallest signed 64-bit values and a 16-digit count are each refused, and
  // nothing is cached.
  for (const char* log_time : {"9223372036854775807", "-9223372036854775808", "9999999999999999"}) {
    EXPECT_EQ(Call(*router, "add_activity", fmt::format(R"({{"log_time":{}}})", log_time)),
              R"({"success":false,"data":{}})")
        << log_time;
  }
  EXPECT_TRUE(recorded_.empty());
}

// The answer's write fails, the follow-up error is written, and the key is still released.
TEST_F(ActionsTest, AWriteFailureIsFollowedByCodeOneAndTheAfterStepStillRuns) {
  auto router = getIpcRouteMap("approved", Deps());
  RecordingChannel channel;
  channel.failWrites = 1;
  router->Dispatch(true, Request{"get_random_key", base::json::Raw{"{}"}}, channel, {});
  ASSERT_EQ(channel.written.size(), 1u);
  EXPECT_EQ(channel.written[0],
            R"({"success":false,"data":{"code":1,"reason":"write response failed"}})");
  EXPECT_FALSE(KeyHandler(*router).HoldsKey());
}

// Takes the agent offline while it is still coming online: the request first waits for the
// connection, then closes it and waits for it to go.
TEST_F(ActionsTest, GoingOfflineWaitsForTheConnectionThenClosesIt) {
  auto router = getIpcRouteMap("approved", Deps());
  auto answer =
      std::async(std::launch::async, [&] { return Call(*router, "set_connected", "null"); });
  // No connection ever came, so the request is still in its first wait and nothing was closed.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(closes_, 0);
  // The connection arriving ends the first wait; the fake close then clears the flag, ending the
  // second.
  flags_.Set({core::FlagWebsocketConnected});
  EXPECT_EQ(answer.get(), kEmptyOk);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(flags_.Get(core::FlagDisconnectedMock));

  // Back online: the switch is cleared at once and the answer waits for the connection.
  auto online = std::async(std::launch::async,
                           [&] { return Call(*router, "set_connected", R"({"connected":true})"); });
  EXPECT_EQ(online.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(flags_.Get(core::FlagDisconnectedMock));
  flags_.Set({core::FlagWebsocketConnected});
  EXPECT_EQ(online.get(), kEmptyOk);
}

TEST_F(ActionsTest, SetConnectedGivesUpWhenTheClientLeavesOrTheAgentStops) {
  auto router = getIpcRouteMap("approved", Deps());
  RecordingChannel channel;
  auto waiting = std::async(std::launch::async, [&] {
    router->Dispatch(false, Request{"set_connected", base::json::Raw{R"({"connected":true})"}},
                     channel, {});
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // The peer close is noticed within one wait slice, so the call returns long before the 10 s
  // limit.
  channel.peerClosed = true;
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);

  auto stopped = std::async(
      std::launch::async, [&] { return Call(*router, "set_connected", R"({"connected":true})"); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  // The agent's stop ends the wait and the request is answered with code 1.
  agent_stop_.request_stop();
  EXPECT_EQ(stopped.get(), R"({"success":false,"data":{"code":1,"reason":"internal error"}})");
}

// Over a real socket: a client that hangs up while set_connected waits no longer holds up the
// server's close.
TEST_F(ActionsTest, AClientThatHangsUpMidWaitDoesNotHoldUpTheServer) {
  core::testing::TempDataFolder folder;
  // Only the current uid may use the pipe, so the test's own client is let in.
  ASSERT_THAT(core::SetConfig(kConfigPipeAllowedUids, std::to_string(::getuid())), IsOk());
  const std::string path = folder.root() + "/agent.sock";
  auto server = NewServer(path, MakeServerHandlers({}, getIpcRouteMap("approved", Deps())));
  ASSERT_TRUE(server) << server.error().Text();
  // Serves connections until Handle fails, which Close causes.
  std::jthread accept([s = server->get()] {
    while (s->Handle().ok()) {
    }
  });
  {
    auto client = Client::Dial(path, 10s, {::getuid()});
    ASSERT_TRUE(client);
    ASSERT_THAT((*client)->Write(base::json::Encode(
                    Request{"set_connected", base::json::Raw{R"({"connected":true})"}})),
                IsOk());
    std::this_thread::sleep_for(200ms);  // let the request start waiting
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_THAT((*server)->Close(), IsOk());
  // Within the wait's poll, well before the close's grace for stuck clients.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCloseGrace);
}

}  // namespace
}  // namespace orra::logon

namespace orra::logon {
namespace {

// create_account makes the account of the name proved on the connection, and of no other.
TEST_F(ActionsTest, CreateAccountOnlyForTheNameProvedOnTheConnection) {
  std::vector<std::string> created;
  ActionLinks deps = Deps();
  // Records every name that reached createAccount; "broken" makes creation fail.
  deps.createAccount = [&](const std::string& name) {
    created.push_back(name);
    return name == "broken" ? base::Error::New("useradd failed") : base::Error();
  };
  auto router = getIpcRouteMap("approved", deps);
  ASSERT_TRUE(router->routeMap().at("create_account").NeedAuthenticated);
  // The proved name goes to Dispatch as the connection's user.
  const auto call = [&](std::string_view proved, std::string data, bool authenticated = true) {
    RecordingChannel channel;
    router->Dispatch(authenticated, Request{"create_account", base::json::Raw{std::move(data)}},
                     channel, {}, proved);
    return channel.written.empty() ? "" : channel.written.back();
  };
  const std::string refused =
      R"({"success":false,"data":{"code":1,"reason":"not the signed-in user"}})";
  struct Case {
    const char* what;
    std::string proved, data;
    bool authenticated;
    std::string answer;
  } cases[] = {
      {"its own name", "zoe", R"({"username":"zoe"})", true, kEmptyOk},
      {"its own name in another case", "zoe", R"({"username":"ZOE"})", true, kEmptyOk},
      {"another name", "zoe", R"({"username":"alice"})", true, refused},
      {"nobody proved a password", "", R"({"username":"zoe"})", false,
       R"({"success":false,"data":{"code":4,"reason":"action requires"}})"},
      {"a handshake that proved no name", "", R"({"username":""})", true, refused},
      {"malformed", "zoe", "{", true, kRequestError},
      {"creation failed", "broken", R"({"username":"broken"})", true,
       R"({"success":false,"data":{"code":1,"reason":"account not created"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.proved, c.data, c.authenticated), c.answer);
  }
  // Only cases that pass the check reach createAccount, with the name as requested, so the
  // uppercase spelling is passed unchanged.
  EXPECT_EQ(created, (std::vector<std::string>{"zoe", "ZOE", "broken"}));

  // Deps leaves createAccount unset, so the action is not offered.
  EXPECT_FALSE(getIpcRouteMap("approved", Deps())->routeMap().contains("create_account"))
      << "not offered where accounts are not made at sign-in";
  // A limited device status drops create_account even when it is wired.
  EXPECT_FALSE(getIpcRouteMap("restricted", deps)->routeMap().contains("create_account"));
}

}  // namespace
}  // namespace orra::logon
