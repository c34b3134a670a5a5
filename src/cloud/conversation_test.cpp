#include "cloud/conversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "base/text.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/payloads.h"
#include "cloud/testing/memory_connection.h"
#include "log/logger.h"
#include "log/testing/log_sink.h"

namespace orra::cloud {
namespace {

using testing::MemoryConnection;

using ::orra::base::testing::IsOk;

using namespace std::chrono_literals;
using protocol::GetDeviceStatus;
using protocol::GetUsers;

// Bounds every wait in this file so a fault fails the test instead of hanging it.
constexpr auto kHang = 30s;

// What the handlers saw, in order, and whether two ever ran at once.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entries;
  int running = 0;
  int most_running = 0;

  void Add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
    cv.notify_all();
  }
  bool WaitSize(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kHang, [&] { return entries.size() >= n; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu);
    return entries;
  }
};

class RecordingHandler : public MessageHandlerInterface {
 public:
  RecordingHandler(Journal& journal, std::string name)
      : journal_(journal), name_(std::move(name)) {}
  void Handle(std::string_view payload) override {
    {
      std::lock_guard lock(journal_.mu);
      journal_.most_running = std::max(journal_.most_running, ++journal_.running);
    }
    std::this_thread::yield();  // give a second dispatch, if there were one, room to overlap
    {
      std::lock_guard lock(journal_.mu);
      --journal_.running;
    }
    journal_.Add(name_ + " " + std::string(payload));
  }

 private:
  Journal& journal_;
  const std::string name_;
};

// Answers a device-status message by queueing a user request from the dispatch thread.
class AnsweringHandler : public MessageHandlerInterface {
 public:
  explicit AnsweringHandler(conversation& conv) : conv_(conv) {}
  void Handle(std::string_view) override {
    result = conv_.BufferResponse(protocol::kChannelUser, GetUsers{{{"alice", 0}}, "Username"});
  }
  base::Error result;

 private:
  conversation& conv_;
};

std::string Envelope(std::string_view channel, std::string_view data) {
  return "{\"channel\":\"" + std::string(channel) + "\",\"data\":" + std::string(data) + "}";
}

class ConversationTest : public ::testing::Test {
 protected:
  std::string LogText() const { return logged_.Text(); }

  // True once the log holds `text`; the dispatch thread writes it on its own time.
  bool LogEventuallyHas(const std::string& text) const {
    return base::testing::Eventually([&] { return LogText().find(text) != std::string::npos; });
  }

  // Starts a cycle over `conn_` and runs it on its own thread.
  void StartCycle() {
    conv_.Reset();
    conv_.SetConn(conn_);
    run_ = std::async(std::launch::async, [this] { conv_.Run(); });
  }
  bool CycleEnded() { return run_.wait_for(kHang) == std::future_status::ready; }

  void TearDown() override {
    EXPECT_THAT(conv_.Close(), IsOk());
    if (run_.valid()) {
      EXPECT_TRUE(CycleEnded());
    }
  }

  log::testing::ScopedLogSink logged_;  // first: the cycle's thread logs until it ends
  conversation conv_;
  std::shared_ptr<MemoryConnection> conn_ = std::make_shared<MemoryConnection>();
  std::future<void> run_;
  Journal journal_;
};

TEST_F(ConversationTest, DispatchesInArrivalOrderOneAtATime) {
  MessageRoute route = NewMessageRoute();
  route.AddRoute("alpha", std::make_shared<RecordingHandler>(journal_, "alpha"));
  route.AddRoute("beta", std::make_shared<RecordingHandler>(journal_, "beta"));
  conv_.SetRouteMap(route);
  StartCycle();
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    const std::string channel = i % 3 == 0 ? "beta" : "alpha";
    const std::string data = "{\"n\":" + std::to_string(i) + "}";
    conn_->PushText(Envelope(channel, data));
    want.push_back(channel + " " + data);
    if (i == 10) conn_->PushText(Envelope("gamma", "{}"));  // unknown: skipped, cycle goes on
  }
  ASSERT_TRUE(journal_.WaitSize(want.size()));
  EXPECT_EQ(journal_.Entries(), want);
  EXPECT_EQ(journal_.most_running, 1);
  EXPECT_TRUE(LogEventuallyHas("Unknown message 'gamma'"));
  EXPECT_TRUE(LogEventuallyHas("Handle message 'beta' start"));
  EXPECT_TRUE(LogEventuallyHas("Handle message 'beta' done"));
  EXPECT_FALSE(conn_->closed());
}

TEST_F(ConversationTest, MessageBeforeAnyRouteMapIsUnknown) {
  StartCycle();
  conn_->PushText(Envelope("earlyBird", "{}"));
  conn_->PushText(Envelope(protocol::kChannelDeviceStatus, "{}"));
  // The cycle survives both: a later write still goes out.
  ASSERT_THAT(conv_.BufferResponse(protocol::kChannelDeviceStatus, GetDeviceStatus{}), IsOk());
  ASSERT_TRUE(conn_->WaitWritten(1));
  EXPECT_TRUE(LogEventuallyHas("Unknown message 'earlyBird'"));
  EXPECT_FALSE(conn_->closed());
}

TEST_F(ConversationTest, BadFrameEndsTheCycle) {
  const struct {
    std::string name;
    MessageType type;
    std::string data;
    std::string logged;
  } cases[] = {
      {"binary frame", MessageType::kBinary, Envelope("alpha", "{}"), "Fail to get text message"},
      {"text that is not JSON", MessageType::kText, "hello{", "Fail to load message json: "},
      {"envelope of wrong shape", MessageType::kText, R"({"channel":7})",
       "Fail to load message json: field "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conversation conv;
    Journal journal;
    auto conn = std::make_shared<MemoryConnection>();
    MessageRoute route;
    route.AddRoute("alpha", std::make_shared<RecordingHandler>(journal, "alpha"));
    conv.SetRouteMap(route);
    conv.Reset();
    conv.SetConn(conn);
    conn->Push(c.type, c.data);
    conn->PushText(Envelope("alpha", "{\"after\":true}"));
    auto run = std::async(std::launch::async, [&] { conv.Run(); });
    // Nobody closes the connection here: the cycle must end by itself.
    ASSERT_EQ(run.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(conn->closed());
    EXPECT_TRUE(journal.Entries().empty());
    auto outcome = conv.BufferResponseOutcome(protocol::kChannelDeviceStatus, GetDeviceStatus{});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, Buffered::kDropped);
    const std::string log = LogText();
    EXPECT_NE(log.find(c.logged), std::string::npos);
    for (const char* done :
         {"readConn thread done", "handle message thread done", "send response thread done"}) {
      EXPECT_NE(log.find(done), std::string::npos) << done;
    }
  }
}

TEST_F(ConversationTest, CloseFromAnotherThreadEndsPendingRead) {
  StartCycle();
  ASSERT_TRUE(conn_->WaitReading());
  std::thread([this] { EXPECT_THAT(conv_.Close(), IsOk()); }).join();
  ASSERT_TRUE(CycleEnded());
  EXPECT_NE(LogText().find("the connection was closed on this side"), std::string::npos);
  EXPECT_THAT(conv_.Close(), IsOk()) << "closing again is harmless";
}

TEST_F(ConversationTest, SendsQueuedMessagesAndHandlerAnswers) {
  auto answering = std::make_shared<AnsweringHandler>(conv_);
  MessageRoute route;
  route.AddRoute(std::string(protocol::kChannelDeviceStatus), answering);
  conv_.SetRouteMap(route);
  StartCycle();
  ASSERT_THAT(conv_.BufferResponse(protocol::kChannelDeviceStatus, GetDeviceStatus{}), IsOk());
  ASSERT_TRUE(conn_->WaitWritten(1));
  conn_->PushText(Envelope(protocol::kChannelDeviceStatus, R"({"status":"updated"})"));
  ASSERT_TRUE(conn_->WaitWritten(2));
  const std::vector<IncomingMessage> written = conn_->written();
  EXPECT_EQ(written[0].type, MessageType::kText);
  EXPECT_EQ(written[0].data, R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(
      written[1].data,
      R"({"channel":"user","data":{"users":[{"id":"alice","version":0}],"idType":"Username"}})");
  EXPECT_THAT(conv_.Close(), IsOk());
  ASSERT_TRUE(CycleEnded());  // the handler's thread is done with `result`
  EXPECT_THAT(answering->result, IsOk());
  const std::string log = LogText();
  EXPECT_NE(log.find(">>> [deviceStatus] {}"), std::string::npos);
  EXPECT_NE(log.find("<<< [deviceStatus] {\\\"status\\\":\\\"updated\\\"}"), std::string::npos);
}

TEST_F(ConversationTest, BufferResponseWithoutCycleSucceedsAndSendsNothing) {
  // Before the first Reset.
  auto before = conv_.BufferResponseOutcome(protocol::kChannelDeviceStatus, GetDeviceStatus{});
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, Buffered::kDropped);
  EXPECT_THAT(conv_.BufferResponse(protocol::kChannelDeviceStatus, GetDeviceStatus{}), IsOk());
  EXPECT_THAT(conv_.SendResponse(), IsOk());
  EXPECT_THAT(conv_.Close(), IsOk());
  // After a cycle ended.
  StartCycle();
  EXPECT_THAT(conv_.Close(), IsOk());
  ASSERT_TRUE(CycleEnded());
  auto after = conv_.BufferResponseOutcome(protocol::kChannelDeviceStatus, GetDeviceStatus{});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, Buffered::kDropped);
  EXPECT_TRUE(conn_->written().empty());
}

TEST_F(ConversationTest, SecondProducerTimesOutWhileSendLoopStalled) {
  conn_->HoldWrites();
  StartCycle();
  ASSERT_THAT(conv_.BufferResponse("first", GetDeviceStatus{}), IsOk());
  ASSERT_TRUE(conn_->WaitWriting());  // the send loop holds "first" and cannot write it

  auto queued = conv_.BufferResponseOutcome("second", GetDeviceStatus{});
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, Buffered::kQueued);

  const auto start = std::chrono::steady_clock::now();
  base::Error third = std::async(std::launch::async, [this] {
                        return conv_.BufferResponse("third", GetDeviceStatus{});
                      }).get();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(third.Is(ErrWebsocketTimeout()));
  EXPECT_EQ(third.Text(), "websocket timeout");
  EXPECT_GE(waited, conversation::kBufferTimeout);

  conn_->ReleaseWrites();
  ASSERT_TRUE(conn_->WaitWritten(2));
  EXPECT_THAT(conv_.Close(), IsOk());
  ASSERT_TRUE(CycleEnded());
  const std::vector<IncomingMessage> written = conn_->written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].data, R"({"channel":"first","data":{}})");
  EXPECT_EQ(written[1].data, R"({"channel":"second","data":{}})");
}

TEST_F(ConversationTest, ResetDropsLeftovers) {
  conv_.Reset();
  conv_.SetConn(conn_);
  ASSERT_THAT(conv_.BufferResponse("stale", GetDeviceStatus{}), IsOk());  // fills the one slot
  conv_.Reset();
  // The fresh cycle starts empty: one message fits at once and is the only one sent.
  auto outcome = conv_.BufferResponseOutcome("fresh", GetDeviceStatus{});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, Buffered::kQueued);
  ASSERT_THAT(conv_.SendResponse(), IsOk());
  ASSERT_EQ(conn_->written().size(), 1u);
  EXPECT_EQ(conn_->written()[0].data, R"({"channel":"fresh","data":{}})");
}

// A tracked message is written only when the send loop wrote it; every other end of its life
// (no cycle, a failed write, left in the queue when the cycle ended, the caller's stop) is lost.
TEST_F(ConversationTest, TrackedDeliveryFollowsTheMessageToTheConnection) {
  using State = Delivery::State;
  // No cycle yet: settled lost at once.
  auto dropped = conv_.BufferResponseTracked("early", GetDeviceStatus{});
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)->Wait({}), State::kLost);

  conn_->HoldWrites();
  StartCycle();
  auto writing = conv_.BufferResponseTracked("writing", GetDeviceStatus{});
  ASSERT_TRUE(writing);
  ASSERT_TRUE(conn_->WaitWriting());  // taken by the send loop, not yet written
  auto waiting = conv_.BufferResponseTracked("waiting", GetDeviceStatus{});
  ASSERT_TRUE(waiting);  // sits in the queue behind it

  // The caller's own stop gives up without deciding for anyone else.
  std::stop_source caller;
  caller.request_stop();
  EXPECT_EQ((*waiting)->Wait(caller.get_token()), State::kLost);

  // The cycle ends while both are unwritten: neither reached the connection.
  EXPECT_THAT(conv_.Close(), IsOk());
  ASSERT_TRUE(CycleEnded());
  EXPECT_EQ((*writing)->Wait({}), State::kLost);
  EXPECT_TRUE(conn_->written().empty());

  // A fresh cycle that writes.
  conn_ = std::make_shared<MemoryConnection>();
  StartCycle();
  auto sent = conv_.BufferResponseTracked("sent", GetDeviceStatus{});
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)->Wait({}), State::kWritten);
  ASSERT_EQ(conn_->written().size(), 1u);
  EXPECT_EQ(conn_->written()[0].data, R"({"channel":"sent","data":{}})");
}

TEST_F(ConversationTest, TrackedMessageLeftInTheQueueOfAResetIsLost) {
  conv_.Reset();
  conv_.SetConn(conn_);
  auto stale = conv_.BufferResponseTracked("stale", GetDeviceStatus{});
  ASSERT_TRUE(stale);
  conv_.Reset();  // nobody ran the old cycle's send loop
  EXPECT_EQ((*stale)->Wait({}), Delivery::State::kLost);
}

TEST(ConversationReset, SafeWithConcurrentProducers) {
  // Nothing stops the service here: a producer that a Reset left waiting on the old cycle's
  // queue waits out kBufferTimeout and fails; only Reset may release it.
  conversation conv;
  conv.Reset();
  std::atomic<int> queued = 0;
  std::atomic<int> dropped = 0;
  std::atomic<int> failed = 0;
  std::vector<std::jthread> producers;
  for (int i = 0; i < 4; ++i) {
    producers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto outcome =
            conv.BufferResponseOutcome(protocol::kChannelDeviceStatus, GetDeviceStatus{});
        if (!outcome) {
          ++failed;
        } else if (*outcome == Buffered::kQueued) {
          ++queued;
        } else {
          ++dropped;
        }
      }
    });
  }
  const auto outcomes = [&] { return queued + dropped + failed; };
  // Each Reset waits until some producer has finished a call since the last one, so resets
  // land while producers fill the one free slot and block behind it, not ahead of them.
  for (int i = 0; i < 200 && failed == 0; ++i) {
    const int before = outcomes();
    conv.Reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (outcomes() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  for (auto& p : producers) p.request_stop();
  {
    // Whoever still waits on a queue is freed by the next Reset.
    std::jthread releaser([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        conv.Reset();
        std::this_thread::yield();
      }
    });
    producers.clear();
  }
  EXPECT_EQ(failed, 0);
  EXPECT_GT(queued, 0);
  // Producers were blocked when a Reset came, and that Reset released them.
  EXPECT_GT(dropped, 0);
}

TEST_F(ConversationTest, SecretsStayOutOfTheLog) {
  auto handler = std::make_shared<RecordingHandler>(journal_, "got");
  MessageRoute route;
  route.AddRoute(std::string(protocol::kChannelUser), handler);
  route.AddRoute(std::string(protocol::kChannelDeviceMetaKey), handler);
  conv_.SetRouteMap(route);
  StartCycle();
  const std::string user =
      R"({"notFound":["nobody"],"users":[{"id":"u-77","username":"carol","hashType":"HT-SECRET",)"
      R"("hashMeta":"HM-SECRET","srpVerifier":"V-SECRET","srpSalt":"S-SECRET","totpKey":"T-SECRET"}]})";
  conn_->PushText(Envelope(protocol::kChannelUser, user));
  conn_->PushText(Envelope(protocol::kChannelDeviceMetaKey, R"({"key":"SEALED-MASTER-KEY"})"));
  ASSERT_TRUE(journal_.WaitSize(2));
  // Handlers get the payload whole.
  EXPECT_EQ(journal_.Entries()[0], "got " + user);
  EXPECT_EQ(journal_.Entries()[1], R"(got {"key":"SEALED-MASTER-KEY"})");

  const std::string log = LogText();
  for (const char* secret :
       {"HT-SECRET", "HM-SECRET", "V-SECRET", "S-SECRET", "T-SECRET", "SEALED-MASTER-KEY"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("carol"), std::string::npos);
  EXPECT_NE(log.find("msg=\"<<< [deviceMetaKey] \""), std::string::npos);
}

// However the dispatcher comes by a user answer's records, its log line is filterOutSensitive
// of the bytes the handler gets, whichever of several payload keys counts.
TEST_F(ConversationTest, UserAnswerLogLineIsTheFilteredPayload) {
  auto handler = std::make_shared<RecordingHandler>(journal_, "got");
  MessageRoute route;
  route.AddRoute(std::string(protocol::kChannelUser), handler);
  conv_.SetRouteMap(route);
  StartCycle();
  const std::string users = R"({"users":[{"username":"dora","srpSalt":"S-SECRET","uid":7}]})";
  const struct {
    std::string envelope;
    std::string payload;
  } cases[] = {
      {R"({"channel":"user","data":)" + users + "}", users},
      {R"({"Channel":"user","DATA":)" + users + "}", users},
      {R"({"channel":"user","data":{"users":[{"username":"old"}]},"Data":)" + users + "}", users},
      {R"({"channel":"user","data":{"users":[{"username":"first"}]},"data":)" + users + "}", users},
      {R"({"channel":"user","data":null})", "null"},
      {R"({"channel":"user"})", ""},
      {R"({"channel":"user","data":{"users":"not a list"}})", R"({"users":"not a list"})"},
  };
  const size_t before = LogText().size();
  for (const auto& c : cases) conn_->PushText(c.envelope);
  ASSERT_TRUE(journal_.WaitSize(std::size(cases)));
  const std::string log = LogText().substr(before);
  size_t at = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(journal_.Entries()[i], "got " + cases[i].payload) << cases[i].envelope;
    const std::string line =
        "msg=" + base::Quote("<<< " + filterOutSensitive("user", cases[i].payload)) + " ";
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << cases[i].envelope << "\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find("S-SECRET"), std::string::npos);
}

TEST(FilterOutSensitive, LogTextPerChannel) {
  const struct {
    std::string channel;
    std::string payload;
    std::string want;
  } cases[] = {
      {"user",
       R"({"users":[{"id":"1","username":"bob","hashType":"a","hashMeta":"b","srpVerifier":"c",)"
       R"("srpSalt":"d","totpKey":"e","uid":5}],"idType":"ID"})",
       R"([user] {"notFound":[],"forbidden":[],"users":[{"id":"1","username":"bob","displayName":"",)"
       R"("hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******",)"
       R"("userStatus":"","uid":5,"gid":0,"totpKey":"******","privilege":"","version":0,)"
       R"("license":false}],"idType":"ID"})"},
      {"user", R"({"users":"not a list","srpVerifier":"x"})", "[user] "},
      {"deviceMetaKey", R"({"key":"k"})", "[deviceMetaKey] "},
      {"notifyDevice", R"({"action": "fullsync"})", R"([notifyDevice] {"action": "fullsync"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filterOutSensitive(c.channel, c.payload), c.want) << c.payload;
}

}  // namespace
}  // namespace orra::cloud
