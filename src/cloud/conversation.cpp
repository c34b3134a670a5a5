#include "cloud/conversation.h"

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <utility>

#include "base/cancel.h"
#include "base/json.h"
#include "base/queue.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/payloads.h"
#include "cloud/websocket_log.h"
#include "platform/process_memory.h"

namespace orra::cloud {
namespace {

using Queue = base::Queue<std::string>;

// A queued message; a tracked one settles its delivery as lost if it is dropped unsent (the
// queue of an ended cycle goes away with whatever it still holds).
struct Outgoing {
  Outgoing(protocol::Message m, std::shared_ptr<Delivery> d)
      : message(std::move(m)), delivery(std::move(d)) {}
  Outgoing(Outgoing&&) = default;
  Outgoing& operator=(Outgoing&&) = default;
  ~Outgoing() {
    if (delivery) delivery->Settle(Delivery::State::kLost);
  }
  void Settle(Delivery::State state) {
    if (delivery) delivery->Settle(state);
    delivery.reset();
  }

  protocol::Message message;
  std::shared_ptr<Delivery> delivery;
};

constexpr std::string_view kMask = "******";
// A message this large is a directory's worth of users.
constexpr size_t kLargeMessageBytes = 1 << 20;

// Runs `step` until the cycle ends; a failing step ends the cycle for every loop.
template <typename Step>
void runLoop(base::CancelScope& scope, std::string_view done_text, Step step) {
  while (!scope.Cancelled()) {
    if (base::Error err = step(); err.failed()) {
      ORRA_WARN(WebsocketLog(), "{}", err);
      scope.Cancel();
      break;
    }
  }
  ORRA_INFO(WebsocketLog(), "{}", done_text);
}

base::Error noConnection() { return base::Error::New("no connection attached"); }

// filterOutSensitive, taking the user records from `parsed` when the payload was parsed already.
std::string logText(std::string_view channel, std::string_view payload,
                    const std::optional<nlohmann::json>& parsed) {
  std::string text = fmt::format("[{}] ", channel);
  if (channel == protocol::kChannelUser) {
    protocol::UserInfos infos;
    base::Error err =
        parsed ? base::json::FromValue(*parsed, infos) : base::json::Decode(payload, infos);
    if (err.failed()) return text;
    for (protocol::UserInfo& user : infos.users) {
      for (std::string* secret :
           {&user.hashMeta, &user.hashType, &user.srpSalt, &user.srpVerifier, &user.totpKey}) {
        *secret = kMask;
      }
    }
    text += base::json::Encode(infos);
  } else if (channel != protocol::kChannelDeviceMetaKey) {
    text += payload;
  }
  return text;
}

}  // namespace

struct conversation::Cycle {
  explicit Cycle(std::stop_token parent) : scope(std::move(parent)) {}
  base::CancelScope scope;
  Queue requestBuffer{0};                   // hand-over: the reader waits for the dispatcher
  base::Queue<Outgoing> responseBuffer{1};  // one envelope waiting to be sent
};

const base::Error& ErrWebsocketTimeout() {
  static const base::Error err = base::Error::New("websocket timeout");
  return err;
}

void Delivery::Settle(State state) {
  base::MutexLock lock(mu_);
  if (state_ != State::kPending) return;
  state_ = state;
  changed_.notify_all();
}

Delivery::State Delivery::Wait(std::stop_token stop) {
  auto lost = [this] { Settle(State::kLost); };
  std::stop_callback on_cycle_end(cycle_, lost);
  std::stop_callback on_stop(stop, lost);
  base::MutexLock lock(mu_);
  changed_.wait(lock.native(), [this]() REQUIRES(mu_) { return state_ != State::kPending; });
  return state_;
}

conversation::conversation(std::stop_token parent)
    : parent_(std::move(parent)), cycle_(std::make_shared<Cycle>(parent_)) {
  // Until the first Reset there is no cycle: senders drop, loops end at once.
  cycle_->scope.Cancel();
}

void conversation::Reset() {
  auto fresh = std::make_shared<Cycle>(parent_);
  std::shared_ptr<Cycle> old;
  {
    base::MutexLock guard(state_lock_);
    old = std::exchange(cycle_, std::move(fresh));
  }
  old->scope.Cancel();
}

void conversation::SetConn(std::shared_ptr<ConnectionInterface> conn) {
  base::MutexLock guard(state_lock_);
  conn_ = std::move(conn);
}

void conversation::SetRouteMap(MessageRoute route) {
  auto installed = std::make_shared<const MessageRoute>(std::move(route));
  base::MutexLock guard(lock_);
  route_map_ = std::move(installed);
}

base::Error conversation::Close() {
  std::shared_ptr<ConnectionInterface> conn = currentConn();
  return conn ? conn->Close() : base::Error();
}

std::shared_ptr<conversation::Cycle> conversation::currentCycle() {
  base::MutexLock guard(state_lock_);
  return cycle_;
}

std::shared_ptr<ConnectionInterface> conversation::currentConn() {
  base::MutexLock guard(state_lock_);
  return conn_;
}

void conversation::Run() {
  std::shared_ptr<Cycle> cycle;
  std::shared_ptr<ConnectionInterface> conn;
  {
    base::MutexLock guard(state_lock_);
    cycle = cycle_;
    conn = conn_;
  }
  // A failed dispatch or send, or the service stop, must not leave the reader waiting on
  // a silent peer.
  std::stop_callback close_on_end(cycle->scope.Token(), [conn] {
    if (conn) conn->Close().IgnoreError();
  });
  std::jthread reader([&] {
    runLoop(cycle->scope, "readConn thread done", [&] { return readConn(*cycle, conn.get()); });
  });
  std::jthread dispatcher([&] {
    runLoop(cycle->scope, "handle message thread done", [&] { return handleMessage(*cycle); });
  });
  std::jthread sender([&] {
    runLoop(cycle->scope, "send response thread done",
            [&] { return sendResponse(*cycle, conn.get()); });
  });
}

base::Error conversation::readConn(Cycle& cycle, ConnectionInterface* conn) {
  if (!conn) return noConnection();
  base::Result<IncomingMessage> message = conn->ReadMessage();
  if (!message) return message.error();
  if (message->type != MessageType::kText) return base::Error::New("Fail to get text message");
  cycle.requestBuffer.Send(std::move(message->data), Queue::kForever, cycle.scope.Token());
  return {};
}

base::Error conversation::handleMessage(Cycle& cycle) {
  std::optional<std::string> bytes =
      cycle.requestBuffer.Receive(Queue::kForever, cycle.scope.Token());
  if (!bytes) return {};
  const size_t size = bytes->size();
  base::Error err = dispatch(*std::move(bytes));
  // The answer of a whole directory takes many times its size once decoded: its pages go back
  // to the system now instead of staying resident until the next one.
  if (size >= kLargeMessageBytes) platform::ReturnFreedMemory();
  return err;
}

base::Error conversation::dispatch(std::string bytes) {
  // A user answer is decoded for its log line and again by its handler; the envelope's parse
  // spares a third.
  std::optional<nlohmann::json> payload;
  base::Result<protocol::Message> message = protocol::DecodeMessage(bytes, payload);
  if (!message)
    return base::Wrapf(message.error(), "Fail to load message json: {}", message.error());
  ORRA_INFO(WebsocketLog(), "<<< {}", logText(message->channel, message->data.text, payload));

  MessageRoute::Handler handler;
  {
    base::MutexLock guard(lock_);
    // Before any route map is installed every channel is unknown.
    if (route_map_) handler = route_map_->Route(message->channel);
  }
  if (handler) {
    ORRA_INFO(WebsocketLog(), "Handle message '{}' start", message->channel);
    handler->Handle(message->data.text);
    ORRA_INFO(WebsocketLog(), "Handle message '{}' done", message->channel);
  } else {
    ORRA_WARN(WebsocketLog(), "Unknown message '{}'", message->channel);
  }
  return {};
}

base::Error conversation::SendResponse() {
  std::shared_ptr<Cycle> cycle;
  std::shared_ptr<ConnectionInterface> conn;
  {
    base::MutexLock guard(state_lock_);
    cycle = cycle_;
    conn = conn_;
  }
  return sendResponse(*cycle, conn.get());
}

base::Error conversation::sendResponse(Cycle& cycle, ConnectionInterface* conn) {
  std::optional<Outgoing> out = cycle.responseBuffer.Receive(Queue::kForever, cycle.scope.Token());
  if (!out) return {};
  ORRA_INFO(WebsocketLog(), ">>> [{}] {}", out->message.channel, out->message.data.text);
  if (!conn) return noConnection();
  base::Error err = conn->WriteMessage(MessageType::kText, base::json::Encode(out->message));
  out->Settle(err.ok() ? Delivery::State::kWritten : Delivery::State::kLost);
  return err;
}

base::Result<std::shared_ptr<Delivery>> conversation::bufferTracked(protocol::Message message) {
  std::shared_ptr<Cycle> cycle = currentCycle();
  auto delivery = std::make_shared<Delivery>(cycle->scope.Token());
  ORRA_ASSIGN_OR_RETURN(Buffered outcome, bufferMessage(std::move(message), delivery));
  if (outcome == Buffered::kDropped) delivery->Settle(Delivery::State::kLost);
  return delivery;
}

base::Result<Buffered> conversation::bufferMessage(protocol::Message message,
                                                   std::shared_ptr<Delivery> delivery) {
  std::shared_ptr<Cycle> cycle = currentCycle();
  // A free slot would accept even after the end; check first so kQueued means a live cycle.
  if (cycle->scope.Cancelled()) return Buffered::kDropped;
  switch (cycle->responseBuffer.Send(Outgoing(std::move(message), std::move(delivery)),
                                     kBufferTimeout, cycle->scope.Token())) {
    case base::QueueStatus::kOk:
      return Buffered::kQueued;
    case base::QueueStatus::kTimeout:
      return base::Fail(ErrWebsocketTimeout());
    case base::QueueStatus::kStopped:
    case base::QueueStatus::kClosed:
      break;
  }
  return Buffered::kDropped;
}

std::string filterOutSensitive(std::string_view channel, std::string_view payload) {
  return logText(channel, payload, std::nullopt);
}

}  // namespace orra::cloud
