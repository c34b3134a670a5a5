/*
 * Tests the agent's connection supervisor and its back-off delay by running the supervisor on a
 * worker thread against in-memory fakes. The fixture's dial hands out CloudConnections. Each one
 * records every frame written to it and pushes back a canned reply on the channels listed in
 * answers_. Each phase route map records its own name when it handles a notifyDevice message.
 * Tests read state back through accessors guarded by mu_, read back-off waits from the "sleep"
 * lines in the captured log, and poll with Eventually. answers_ is copied at each dial, so tests
 * edit it and the status before Start. Stop, which TearDown also runs, fires the token and waits
 * for the worker.
 */
#include "agent/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
#include <map>

#include "agent/testing/backoff_sleeps.h"
#include "base/json.h"
#include "base/testing/eventually.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"
#include "cloud/testing/memory_connection.h"
#include "core/device_status.h"
#include "core/testing/temp_data_folder.h"
#include "log/logger.h"
#include "log/testing/log_sink.h"

namespace orra::agent {
namespace {

using namespace std::chrono_literals;
using cloud::testing::MemoryConnection;
using core::testing::TempDataFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace protocol = cloud::protocol;

using ::orra::base::testing::Eventually;

// The table matches (2^failures − 1) units capped at ten. For example, 2 failures give 3 units, 3
// give 7, and 4 would give 15 but are held to 10. Counts as large as 63 and 1000 still give the
// cap.
TEST(Backoff, GrowsToTenUnitsAndPrintsAsDurations) {
  const std::pair<int, const char*> seconds[] = {{0, "0s"},   {1, "1s"},    {2, "3s"},
                                                 {3, "7s"},   {4, "10s"},   {5, "10s"},
                                                 {63, "10s"}, {1000, "10s"}};
  for (const auto& [failures, text] : seconds) {
    EXPECT_EQ(DurationText(backoffDelay(failures, 1s)), text) << failures;
  }
  // The same curve with a 50 ms unit: 2 failures give 3 × 50 ms = 150 ms, printed in milliseconds.
  // DurationText writes 1500 ms as "1.5s" and 90 s as "1m30s".
  EXPECT_EQ(DurationText(backoffDelay(2, 50ms)), "150ms");
  EXPECT_EQ(DurationText(1500ms), "1.5s");
  EXPECT_EQ(DurationText(90s), "1m30s");
}

// The cloud's end of one connection: answers the requests it is told to answer.
class CloudConnection : public MemoryConnection {
 public:
  explicit CloudConnection(std::map<std::string, std::string> answers)
      : answers_(std::move(answers)) {}

  // The base class records the frame first, so Requests sees it whether or not an answer follows.
  // If the frame decodes to a channel listed in answers_, that reply is pushed back as incoming
  // text on the same channel. Frames that do not decode are only recorded.
  base::Error WriteMessage(cloud::MessageType type, std::string_view data) override {
    ORRA_RETURN_IF_ERROR(MemoryConnection::WriteMessage(type, data));
    auto message = protocol::DecodeMessage(data);
    if (message) {
      if (auto it = answers_.find(message->channel); it != answers_.end()) {
        PushText(protocol::EncodeMessage(message->channel, base::json::Raw{it->second}).value());
      }
    }
    return {};
  }

  // Lists the channels of the written frames in write order and skips frames that fail to decode.
  // Tests use it to see which requests one connection carried.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& frame : written()) {
      if (auto message = protocol::DecodeMessage(frame.data)) out.push_back(message->channel);
    }
    return out;
  }

 private:
  const std::map<std::string, std::string> answers_;
};

// Hands the supervisor a connection the test keeps too, so the test can still look at it after
// the supervisor (or an abandoned dial) let go of it.
class SharedView : public cloud::ConnectionInterface {
 public:
  explicit SharedView(std::shared_ptr<MemoryConnection> inner) : inner_(std::move(inner)) {}
  base::Error Close() override { return inner_->Close(); }
  base::Result<cloud::IncomingMessage> ReadMessage() override { return inner_->ReadMessage(); }
  base::Error WriteMessage(cloud::MessageType type, std::string_view data) override {
    return inner_->WriteMessage(type, data);
  }

 private:
  // The test's conns_ holds the other reference, so use_count reads 1 once the supervisor has
  // destroyed this view.
  std::shared_ptr<MemoryConnection> inner_;
};

class RecordingHandler : public cloud::MessageHandlerInterface {
 public:
  explicit RecordingHandler(std::function<void(std::string_view)> on) : on_(std::move(on)) {}
  // Passes each payload unchanged to the callback given at construction.
  void Handle(std::string_view payload) override { on_(payload); }

 private:
  std::function<void(std::string_view)> on_;
};

class FakeSync : public directory::ISyncService {
 public:
  // Counts remote and local syncs separately. The counters are atomic because the supervisor's
  // thread writes them while the test thread reads them.
  base::Error SyncUser(bool local) override {
    (local ? local_syncs : remote_syncs)++;
    return {};
  }
  std::atomic<int> local_syncs{0}, remote_syncs{0};
};

// Gives fixed, successful answers for the system facts, so the reporter can build its systemInfo
// without reading the host.
class NoFacts : public SystemFacts {
 public:
  std::string Platform() override { return "Linux"; }
  base::Result<std::string> Hostname() override { return std::string("pc"); }
  base::Result<device::cpuInfo> CpuInfo() override { return device::cpuInfo{}; }
  base::Result<uint64_t> Memory() override { return uint64_t{1}; }
  base::Result<device::hwIdInfo> HwIdInfo() override { return device::hwIdInfo{}; }
  base::Result<device::osInfo> OsInfo() override { return device::osInfo{}; }
  base::Result<uint64_t> Uptime() override { return uint64_t{1}; }
  base::Result<device::storageInfo> StorageInfo() override { return device::storageInfo{}; }
  base::Result<bool> IsDiskEncrypted() override { return false; }
  base::Result<std::string> PrimaryIP() override { return std::string(); }
};

// A supervisor over fakes: the dial hands out CloudConnections that answer as `answers` says
// (or fails while `refusals` lasts); the phase handlers store what the cloud sent.
class SupervisorTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Each phase map gets a notifyDevice handler that appends its own name to handled_by_, so a test
  // can tell which map was live when it pushed a message. The deviceMetaKey handler marks the key
  // held and raises FlagMasterKeyReady. The deviceStatus handler stores the decoded status and
  // raises FlagDeviceStatusReady.
  std::unique_ptr<Supervisor> Make() {
    RouteMaps routes;
    auto mapNamed = [this](const char* name) {
      cloud::MessageRoute route = cloud::NewMessageRoute();
      route.AddRoute("notifyDevice", std::make_shared<RecordingHandler>([this, name](auto) {
                       std::lock_guard lock(mu_);
                       handled_by_.push_back(name);
                     }));
      return route;
    };
    routes.dummy = mapNamed("dummy");
    routes.staged = mapNamed("staged");
    routes.restricted = mapNamed("restricted");
    routes.approved = mapNamed("approved");
    routes.master_key_phase = mapNamed("master key phase");
    routes.master_key_phase.AddRoute("deviceMetaKey",
                                     std::make_shared<RecordingHandler>([this](auto) {
                                       key_held_ = true;
                                       flags_->Set({core::FlagMasterKeyReady});
                                     }));
    routes.device_status_phase = mapNamed("device status phase");
    routes.device_status_phase.AddRoute(
        "deviceStatus", std::make_shared<RecordingHandler>([this](std::string_view payload) {
          auto message = base::json::Decode<protocol::DeviceStatusMessage>(payload);
          SetStatus(message->status);
          flags_->Set({core::FlagDeviceStatusReady});
        }));
    // Timing is shrunk for the tests. The 10 ms back-off unit caps the waits at 100 ms, answers
    // are awaited for 300 ms, and disconnected_pause is 20 ms.
    return std::make_unique<Supervisor>(Supervisor::Links{
        .conversation = conversation_,
        .flags = *flags_,
        .reporter = reporter_,
        .routes = routes,
        .sync_service = sync_,
        .device_status = [this] { return Status(); },
        .connection_info =
            [] {
              // Every cycle gets the same endpoint, and the fixture's dial lambda ignores it.
              return base::Result<ConnectionInfo>(ConnectionInfo{"t", "cloud.test", "key"});
            },
        .dial = [this](const ConnectionInfo&) { return Dial(); },
        .master_key_held = [this] { return key_held_.load(); },
        .init_verifier_db =
            [this] {
              // Counts each set-up attempt, then fails with ENOSPC while verifier_failures_ is
              // above zero. With 2 failures, the first two calls fail and the third returns an
              // empty error.
              ++verifier_inits_;
              if (verifier_failures_ > 0) {
                --verifier_failures_;
                return base::Error::WithCode(ENOSPC, "write data/verifier.db: No space left");
              }
              return base::Error();
            },
        .uploader = [](std::stop_token stop) { base::SleepFor(std::chrono::hours(1), stop); },
        .timing = {.backoff_unit = 10ms, .answer_wait = 300ms, .disconnected_pause = 20ms}});
  }

  // Builds a fresh supervisor and runs it on an async worker with stop_'s token. The future lets
  // Stop wait for the worker and time how long it takes.
  void Start() {
    supervisor_ = Make();
    worker_ = std::async(std::launch::async,
                         [this] { supervisor_->startWebsocketThreads(stop_.get_token()); });
  }
  // Stops the worker and says how long it took to return.
  std::chrono::milliseconds Stop() {
    const auto start = std::chrono::steady_clock::now();
    // worker_ is not valid when a test never started it, and then Stop only fires the token. The
    // 10 s bound turns a hang into a failed expectation instead of a stuck test.
    stop_.request_stop();
    if (worker_.valid()) {
      EXPECT_EQ(worker_.wait_for(10s), std::future_status::ready);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  // Every call counts as a dial, whether refused or not. While refusals_ lasts, the call fails
  // with a 401 error. Otherwise it builds a CloudConnection from a copy of answers_ taken at that
  // moment, keeps a shared reference in conns_ and hands the supervisor only a SharedView.
  base::Result<std::unique_ptr<cloud::ConnectionInterface>> Dial() {
    std::lock_guard lock(mu_);
    ++dials_;
    if (refusals_ > 0) {
      --refusals_;
      return base::Fail(base::Error::New("401 Unauthorized"));
    }
    auto conn = std::make_shared<CloudConnection>(answers_);
    conns_.push_back(conn);
    return std::unique_ptr<cloud::ConnectionInterface>(std::make_unique<SharedView>(conn));
  }

  std::string Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  void SetStatus(std::string status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  int Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // Returns nullptr until the i-th successful dial has happened, so tests poll for a non-null
  // result before using it.
  CloudConnection* Conn(size_t i) {
    std::lock_guard lock(mu_);
    return i < conns_.size() ? conns_[i].get() : nullptr;
  }
  std::vector<std::string> HandledBy() {
    std::lock_guard lock(mu_);
    return handled_by_;
  }
  std::string Log() { return log_.Text(); }
  // The "sleep" lines of the log, in order.
  std::vector<std::string> Sleeps() { return agent::testing::BackoffSleeps(Log()); }
  // Reads FlagWebsocketConnected, which the tests treat as the sign that a cycle has come up.
  bool Connected() { return flags_->Get(core::FlagWebsocketConnected); }

  TempDataFolder folder_;
  log::testing::ScopedLogSink log_;
  std::stop_source stop_;
  // conversation_ takes stop_'s token, so stop_ must be declared before it. Likewise, flags_ and
  // facts_ must come before reporter_, which takes references to both.
  cloud::conversation conversation_{stop_.get_token()};
  std::unique_ptr<core::FlagWatcher> flags_ = core::NewFlagWatcher();
  NoFacts facts_;
  Reporter reporter_{conversation_, facts_, *flags_, [this] { return Status(); }};
  std::shared_ptr<FakeSync> sync_ = std::make_shared<FakeSync>();
  std::atomic<bool> key_held_{false};
  std::atomic<int> verifier_inits_{0};
  // Set-ups of the verifier database that fail before one succeeds.
  std::atomic<int> verifier_failures_{0};

  std::mutex mu_;
  // Both the device_status link and the reporter read this value, and a deviceStatus answer
  // overwrites it.
  std::string status_ = "approved";
  std::map<std::string, std::string> answers_ = {{"deviceMetaKey", R"({"key":"sealed"})"},
                                                 {"deviceStatus", R"({"status":"approved"})"}};
  // The number of dials refused before one succeeds. dials_ counts every call, refused ones
  // included.
  int refusals_ = 0;
  int dials_ = 0;
  std::vector<std::shared_ptr<CloudConnection>> conns_;
  std::vector<std::string> handled_by_;

  std::unique_ptr<Supervisor> supervisor_;
  std::future<void> worker_;
};

TEST_F(SupervisorTest, ApprovedDeviceGetsItsKeyOnceAndRedialsAtOnceAfterADrop) {
  Start();
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  // The first cycle fetched the key, set up the verifier database once and ran one remote sync.
  EXPECT_EQ(verifier_inits_, 1);
  EXPECT_TRUE(flags_->Get(core::FlagVerifierDbReady));
  EXPECT_EQ(sync_->remote_syncs, 1);
  EXPECT_EQ(sync_->local_syncs, 0);
  CloudConnection* first = Conn(0);
  EXPECT_THAT(first->Requests(),
              ::testing::IsSupersetOf({"deviceMetaKey", "deviceStatus", "systemInfo"}));
  // This message arrives from the cloud side, and the approved map's handler records it.
  first->PushText(R"({"channel":"notifyDevice","data":{"action":"noop"}})");
  ASSERT_TRUE(Eventually([&] { return HandledBy().size() == 1; }));
  EXPECT_THAT(HandledBy(), ElementsAre("approved"));

  // The cloud ends the connection: the next dial follows at once, without the key phase.
  first->Close().IgnoreError();
  ASSERT_TRUE(Eventually([&] { return Conn(1) != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return Connected() && sync_->remote_syncs == 2; }));
  // key_held_ is now true, so the second cycle skips deviceMetaKey but still asks for the status.
  EXPECT_THAT(Conn(1)->Requests(), Not(::testing::Contains("deviceMetaKey")));
  EXPECT_THAT(Conn(1)->Requests(), ::testing::Contains("deviceStatus"));
  EXPECT_EQ(verifier_inits_, 1);
  // There is one "sleep" line per dial, and both are 0s. The first dial follows no failure, and a
  // drop after a successful cycle does not count as one.
  EXPECT_THAT(Sleeps(), ElementsAre("0s", "0s"));

  EXPECT_LT(Stop(), 2s);
  EXPECT_FALSE(Connected());
  EXPECT_TRUE(Conn(1)->closed());
  // Let go, not kept until the process ends: a connection joins its I/O thread when it goes.
  EXPECT_EQ(conns_[1].use_count(), 1);
  EXPECT_THAT(Log(), HasSubstr("[websocketThreads] stopped"));
}

TEST_F(SupervisorTest, ConsecutiveFailuresBackOffAndASuccessResetsTheCount) {
  refusals_ = 6;
  Start();
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  // Six refusals and one success make seven dials, each preceded by a wait. Failure counts 0 to 6
  // with a 10 ms unit give 0, 10, 30 and 70 ms, then the 100 ms cap.
  EXPECT_EQ(Dials(), 7);
  EXPECT_THAT(Sleeps(), ElementsAre("0s", "10ms", "30ms", "70ms", "100ms", "100ms", "100ms"));
  EXPECT_THAT(Log(), HasSubstr("create connection failed: 401 Unauthorized"));
  Conn(0)->Close().IgnoreError();
  ASSERT_TRUE(Eventually([&] { return Dials() == 8; }));
  // The success reset the count, so the redial after the drop waits 0s.
  EXPECT_EQ(Sleeps().back(), "0s");
}

TEST_F(SupervisorTest, MasterKeyNotAnsweredCountsAsAFailedAttempt) {
  answers_.erase("deviceMetaKey");
  Start();
  // Without a deviceMetaKey answer, the 300 ms answer wait runs out and the attempt counts as a
  // failure, so a second dial follows.
  ASSERT_TRUE(Eventually([&] { return Dials() >= 2; }));
  EXPECT_THAT(Log(), HasSubstr("getInitInfo failed: master key is not ready in time"));
  EXPECT_TRUE(Conn(0)->closed());
  EXPECT_FALSE(Connected());
  // The verifier set-up is never reached without the key.
  EXPECT_EQ(verifier_inits_, 0);
  // One failure gives a 10 ms wait before the second dial.
  EXPECT_THAT(Sleeps(), ::testing::ElementsAreArray({"0s", "10ms"}));
}

// A full disk or an I/O error at the set-up is not the end: once the disk has room again, the
// next cycle opens the database, although the master key is held by then.
TEST_F(SupervisorTest, FailedVerifierDatabaseSetUpIsRetriedEachCycleUntilItWorks) {
  verifier_failures_ = 2;
  Start();
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  // The first failure ends its cycle; the next one keeps the connection with the database shut.
  EXPECT_EQ(Dials(), 2);
  EXPECT_EQ(verifier_inits_, 2);
  EXPECT_FALSE(flags_->Get(core::FlagVerifierDbReady));
  EXPECT_THAT(Log(), HasSubstr("getInitInfo failed: write data/verifier.db: No space left"));
  EXPECT_THAT(Log(), HasSubstr("Verifier db not ready, tried again at the next connection"));
  EXPECT_THAT(Conn(1)->Requests(), Not(::testing::Contains("deviceMetaKey")))
      << "the master key is fetched once";

  // The next connection tries again, and it works.
  Conn(1)->Close().IgnoreError();
  ASSERT_TRUE(Eventually([&] { return Dials() == 3 && Connected(); }));
  // The third cycle's set-up succeeds and raises FlagVerifierDbReady.
  EXPECT_EQ(verifier_inits_, 3);
  EXPECT_TRUE(flags_->Get(core::FlagVerifierDbReady));

  // Once open it is not opened again.
  Conn(2)->Close().IgnoreError();
  ASSERT_TRUE(Eventually([&] { return Dials() == 4 && Connected(); }));
  EXPECT_EQ(verifier_inits_, 3);
}

TEST_F(SupervisorTest, RestrictedDeviceWithoutStatusAnswerStillGetsTheRestrictedSet) {
  SetStatus("restricted");
  answers_.erase("deviceStatus");
  Start();
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  // The missing answer is only a warning. The status from the device_status link, restricted here,
  // decides which phase map is used.
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"getInitInfo failed: device status is not "
                               "ready in time\""));
  Conn(0)->PushText(R"({"channel":"notifyDevice","data":{"action":"noop"}})");
  ASSERT_TRUE(Eventually([&] { return HandledBy().size() == 1; }));
  EXPECT_THAT(HandledBy(), ElementsAre("restricted"));
  // A restricted device gets no remote sync, and its single connection stays up.
  EXPECT_EQ(sync_->remote_syncs, 0);
  EXPECT_EQ(Dials(), 1);
}

TEST_F(SupervisorTest, StatusOutsideTheServedSetEndsTheAttempts) {
  answers_["deviceStatus"] = R"({"status":"paused"})";
  Start();
  ASSERT_TRUE(Eventually(
      [&] { return Log().find("deviceStatus go into paused, break") != std::string::npos; }));
  // The cycle stays up on its phase map until the connection ends; no dial follows.
  Conn(0)->Close().IgnoreError();
  // 300 ms is well past the 100 ms back-off cap, so any redial would have shown by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Dials(), 1);
  EXPECT_FALSE(Connected());
  EXPECT_LT(Stop(), 2s);
}

TEST_F(SupervisorTest, StatusesThatEndTheSupervisorPreventAnyDial) {
  // Each status gets a fresh supervisor. stop_ is replaced because the previous round already
  // requested a stop on it.
  for (const char* status : {"removed", "device_signature_changed", "device_uuid_duplicated"}) {
    SetStatus(status);
    stop_ = std::stop_source();
    Start();
    ASSERT_TRUE(Eventually([&] {
      return Log().find(fmt::format("deviceStatus go into {}, break", status)) != std::string::npos;
    }));
    // After the break the worker does not return on its own; it stays until Stop fires the token.
    EXPECT_EQ(worker_.wait_for(50ms), std::future_status::timeout)
        << "the worker thread waits for the stop";
    EXPECT_LT(Stop(), 2s);
    // dials_ is not reset between rounds, so it stays 0 only if no round dialed.
    EXPECT_EQ(Dials(), 0) << status;
  }
}

TEST_F(SupervisorTest, DisconnectSwitchHoldsTheDialBack) {
  // While FlagDisconnectedMock is set, the supervisor logs its pause line instead of dialing. The
  // test waits for three of those lines.
  flags_->Set({core::FlagDisconnectedMock});
  Start();
  ASSERT_TRUE(Eventually([&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("DisconnectedMock set, don't connect"); at != std::string::npos;
         at = log.find("DisconnectedMock set, don't connect", at + 1))
      ++n;
    return n >= 3;
  }));
  EXPECT_EQ(Dials(), 0);
  flags_->Unset({core::FlagDisconnectedMock});
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  // The paused rounds left no back-off sleep and counted as no failure, so the first dial followed
  // a single 0s wait.
  EXPECT_THAT(Sleeps(), ElementsAre("0s"));
}

TEST_F(SupervisorTest, RebootNeededSendsStatusAndInformationOnceAndNeverRedials) {
  SetStatus("reboot_needed");
  Start();
  // A reboot_needed device writes exactly two frames, systemStatus then systemInfo. The test waits
  // until both have been written.
  ASSERT_TRUE(Eventually([&] { return Conn(0) && Conn(0)->Requests().size() == 2; }));
  EXPECT_THAT(Conn(0)->Requests(), ElementsAre("systemStatus", "systemInfo"));
  Conn(0)->Close().IgnoreError();
  std::this_thread::sleep_for(300ms);
  // Closing the connection brings no redial, even after 300 ms.
  EXPECT_EQ(Dials(), 1);
  EXPECT_FALSE(Connected());
}

TEST_F(SupervisorTest, StopDuringAHangingDialReturnsAndTheLateConnectionIsClosed) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This is the connection the hanging dial returns once released. The test keeps a reference so
  // it can check later that the connection was closed.
  auto late = std::make_shared<MemoryConnection>();
  // Only the dial differs from the fixture's: it hangs until released.
  Supervisor::Links deps{
      .conversation = conversation_,
      .flags = *flags_,
      .reporter = reporter_,
      .routes = {},
      .sync_service = sync_,
      .device_status = [] { return std::string("approved"); },
      .connection_info =
          [] {
            // The log line the test waits for names this host, which tells the test that the dial
            // has begun.
            return base::Result<ConnectionInfo>(ConnectionInfo{"t", "10.255.255.1", "k"});
          },
      .dial = [released, late](const ConnectionInfo&)
          -> base::Result<std::unique_ptr<cloud::ConnectionInterface>> {
        // Blocks the dialing thread until the test releases it, which happens after Stop has
        // already returned.
        released.wait();
        return std::unique_ptr<cloud::ConnectionInterface>(std::make_unique<SharedView>(late));
      },
      .master_key_held = [] { return true; },
      .init_verifier_db = [] { return base::Error(); },
      .uploader = [](std::stop_token) {},
      .timing = {}};
  // The supervisor is built directly instead of through Make, so only the dial differs, and timing
  // keeps its defaults.
  supervisor_ = std::make_unique<Supervisor>(std::move(deps));
  worker_ = std::async(std::launch::async,
                       [this] { supervisor_->startWebsocketThreads(stop_.get_token()); });
  ASSERT_TRUE(Eventually(
      [&] { return Log().find("connect to server '10.255.255.1'") != std::string::npos; }));
  EXPECT_LT(Stop(), 2s) << "the stop waits for no dial";
  EXPECT_THAT(Log(), HasSubstr("[websocketThreads] stopped"));
  // Releasing the dial now lets it return its connection. The supervisor closes that connection
  // without logging success.
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return late->closed(); })) << "a late connection is discarded";
  EXPECT_THAT(Log(), Not(HasSubstr("connect to server '10.255.255.1' success")));
}

}  // namespace
}  // namespace orra::agent
