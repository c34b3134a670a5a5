#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::cloud {

// WebSocket frame type codes; the conversation sends and accepts only text.
enum class MessageType : int { kText = 1, kBinary = 2 };

// One complete message as read from the connection.
struct IncomingMessage {
  MessageType type = MessageType::kText;
  std::string data;
};

// The message connection the conversation runs over (a TLS WebSocket in production).
// ReadMessage is called only by the read loop and WriteMessage only by the send loop,
// so an implementation needs no locking between two reads or two writes. Close may be
// called from any thread, any number of times, also while ReadMessage is blocked: it must
// make a pending and every later ReadMessage/WriteMessage fail promptly, and must not
// block for long itself (it also runs when a cycle's scope is cancelled).
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;

  virtual base::Error Close() = 0;
  // Blocks until the next complete message, or fails (closed, broken, protocol error).
  virtual base::Result<IncomingMessage> ReadMessage() = 0;
  // Writes one complete message of the given type.
  virtual base::Error WriteMessage(MessageType type, std::string_view data) = 0;
};

}  // namespace orra::cloud
