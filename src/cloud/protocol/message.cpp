#include "cloud/protocol/message.h"

#include "base/utf8.h"

namespace orra::cloud::protocol {
namespace {

// The envelope less its payload. The payload is taken from the text as it stands, so
// decoding it into a value only to encode it again would be wasted on every message.
struct Header {
  std::string channel;

  static constexpr std::string_view kName = Message::kName;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("channel", &Header::channel));
  }
};

Message withPayloadBytes(std::string_view text, Header header) {
  return Message{std::move(header.channel),
                 {std::string(base::json::RawMember(text, "data").value_or(""))}};
}

}  // namespace

base::Result<Message> DecodeMessage(std::string_view text) {
  ORRA_ASSIGN_OR_RETURN(Header header, base::json::Decode<Header>(text));
  return withPayloadBytes(text, std::move(header));
}

base::Result<Message> DecodeMessage(std::string_view text, std::optional<nlohmann::json>& payload) {
  payload.reset();
  ORRA_ASSIGN_OR_RETURN(nlohmann::json envelope, base::json::Decode<nlohmann::json>(text));
  Header header;
  ORRA_RETURN_IF_ERROR(base::json::FromValue(envelope, header));
  // The parsed object keeps one value per distinct key and not their order, so it can stand
  // for the bytes only when a single key names the payload.
  nlohmann::json* only = nullptr;
  int named = 0;
  for (auto& [key, value] : envelope.items()) {
    if (base::utf8::EqualFold(key, "data")) {
      only = &value;
      ++named;
    }
  }
  if (named == 1) payload = std::move(*only);
  return withPayloadBytes(text, std::move(header));
}

}  // namespace orra::cloud::protocol
