#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "base/record.h"

namespace orra::cloud::protocol {

// The envelope of every message, one per text frame, in both directions.
struct Message {
  std::string channel;
  base::json::Raw data;  // the payload record as JSON text

  static constexpr std::string_view kName = "Message";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("channel", &Message::channel),
                           base::Field("data", &Message::data));
  }
  bool operator==(const Message&) const = default;
};

// The envelope of `payload` (any record, list or json::Raw), its data encoded.
// Only a json::Raw payload can fail: it must hold JSON text (empty means null).
template <typename T>
base::Result<Message> MakeMessage(std::string_view channel, const T& payload) {
  Message message{std::string(channel), {}};
  if constexpr (std::is_same_v<T, base::json::Raw>) {
    if (!payload.empty()) {
      base::Result<std::string> compact = base::json::Compact(payload.text);
      if (!compact) return base::Fail(compact.error());
      message.data.text = std::move(*compact);
    }
  } else {
    message.data.text = base::json::Encode(payload);
  }
  return message;
}

// The text of MakeMessage's envelope.
template <typename T>
base::Result<std::string> EncodeMessage(std::string_view channel, const T& payload) {
  base::Result<Message> message = MakeMessage(channel, payload);
  if (!message) return base::Fail(message.error());
  return base::json::Encode(*message);
}

// Decodes an envelope; `data` keeps the payload's bytes exactly as received, so each
// handler decodes its own record from what the cloud sent.
base::Result<Message> DecodeMessage(std::string_view text);
// As DecodeMessage, and `payload` gets the payload parsed, for a reader that needs its value as
// well as its bytes: the text is parsed once. It stays empty when the envelope has no payload
// or names it more than once (the bytes then decide which one counts).
base::Result<Message> DecodeMessage(std::string_view text, std::optional<nlohmann::json>& payload);

}  // namespace orra::cloud::protocol
