#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "cloud/message_connection.h"
#include "cloud/protocol/message.h"
#include "cloud/route_map.h"

namespace orra::cloud {

// "websocket timeout": the send queue did not take a message in time. Compared by identity.
const base::Error& ErrWebsocketTimeout();

// What became of a message given to BufferResponseOutcome.
enum class Buffered {
  kQueued,   // in the send queue of a live cycle; lost only if that cycle ends before sending it
  kDropped,  // no cycle was running: discarded
};

// The fate of one message queued with BufferResponseTracked, for a sender that may forget
// what it sent only once the message is on the connection.
class Delivery {
 public:
  enum class State {
    kPending,
    kWritten,  // the send loop wrote it to the connection
    kLost,     // never written: no cycle, the write failed, or its cycle ended first
  };

  explicit Delivery(std::stop_token cycle) : cycle_(std::move(cycle)) {}
  // Settles a pending delivery; a settled one keeps its state.
  void Settle(State state);
  // Waits until the delivery is settled. The end of the message's cycle or `stop` settles it
  // as lost: a message still queued then is never sent. A cycle may end just after the write,
  // so kLost means "not known to be written" and the caller may send it again.
  State Wait(std::stop_token stop);

 private:
  const std::stop_token cycle_;
  base::Mutex mu_;
  std::condition_variable_any changed_;
  State state_ GUARDED_BY(mu_) = State::kPending;
};

// Carries envelopes over one message connection per connection cycle: a read loop hands
// each incoming message to a dispatch loop that runs its channel's handler, and a send loop
// writes what any thread queued. One instance serves every cycle of the process.
class conversation {
 public:
  static constexpr std::chrono::seconds kBufferTimeout{10};

  // Every cycle's scope is a child of `parent` (the process stop signal).
  explicit conversation(std::stop_token parent = {});
  conversation(const conversation&) = delete;
  conversation& operator=(const conversation&) = delete;

  // Starts a new cycle: fresh queues and scope. The previous cycle's scope is cancelled, so
  // anyone still waiting on its queues returns and its leftovers are dropped.
  void Reset();
  void SetConn(std::shared_ptr<ConnectionInterface> conn);
  // Installs the route map; it stays installed across cycles until replaced.
  void SetRouteMap(MessageRoute route);
  // Closes the attached connection (success when none is attached).
  base::Error Close();
  // Runs the read, dispatch and send loops of the current cycle and returns once all three
  // have ended. Whatever ends the cycle also closes its connection.
  void Run();

  // Queues a message for the cloud. Success when queued and when no cycle is running
  // (the message is then dropped); ErrWebsocketTimeout when the queue stayed full for
  // kBufferTimeout; "Fail to dump message: ..." when the payload cannot be encoded.
  template <typename T>
  base::Error BufferResponse(std::string_view channel, const T& payload) {
    base::Result<Buffered> outcome = BufferResponseOutcome(channel, payload);
    return outcome ? base::Error() : outcome.error();
  }

  // As BufferResponse, but tells a queued message from one dropped for want of a cycle.
  template <typename T>
  base::Result<Buffered> BufferResponseOutcome(std::string_view channel, const T& payload) {
    base::Result<protocol::Message> message = protocol::MakeMessage(channel, payload);
    if (!message) return base::Fail(base::Errorf("Fail to dump message: {}", message.error()));
    return bufferMessage(std::move(*message));
  }

  // As BufferResponseOutcome, but the result follows the message to the connection. A dropped
  // message gives a delivery already lost; errors are those of BufferResponse.
  template <typename T>
  base::Result<std::shared_ptr<Delivery>> BufferResponseTracked(std::string_view channel,
                                                                const T& payload) {
    base::Result<protocol::Message> message = protocol::MakeMessage(channel, payload);
    if (!message) return base::Fail(base::Errorf("Fail to dump message: {}", message.error()));
    return bufferTracked(std::move(*message));
  }

  // Takes one queued envelope (waiting until there is one or the cycle ends) and writes it.
  base::Error SendResponse();

 private:
  struct Cycle;

  std::shared_ptr<Cycle> currentCycle();
  std::shared_ptr<ConnectionInterface> currentConn();
  // The message is kept whole until it is sent, so the send loop logs its channel and data
  // without decoding the envelope again.
  base::Result<Buffered> bufferMessage(protocol::Message message,
                                       std::shared_ptr<Delivery> delivery = nullptr);
  base::Result<std::shared_ptr<Delivery>> bufferTracked(protocol::Message message);

  static base::Error readConn(Cycle& cycle, ConnectionInterface* conn);
  base::Error handleMessage(Cycle& cycle);
  // Decodes one message, logs it and runs its handler.
  base::Error dispatch(std::string bytes);
  static base::Error sendResponse(Cycle& cycle, ConnectionInterface* conn);

  const std::stop_token parent_;
  base::Mutex lock_;
  std::shared_ptr<const MessageRoute> route_map_ GUARDED_BY(lock_);
  // Both under one lock, so a caller sees one cycle whole.
  base::Mutex state_lock_;
  std::shared_ptr<Cycle> cycle_ GUARDED_BY(state_lock_);
  std::shared_ptr<ConnectionInterface> conn_ GUARDED_BY(state_lock_);
};

// The log text of an incoming message: "[channel] payload", with the secrets of a user
// answer masked and a master-key message's payload left out.
std::string filterOutSensitive(std::string_view channel, std::string_view payload);

}  // namespace orra::cloud
