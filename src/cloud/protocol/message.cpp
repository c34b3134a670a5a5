#include "cloud/protocol/message.h"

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

}  // namespace

base::Result<Message> DecodeMessage(std::string_view text) {
  base::Result<Header> header = base::json::Decode<Header>(text);
  if (!header) return base::Fail(header.error());
  return Message{std::move(header->channel),
                 {std::string(base::json::RawMember(text, "data").value_or(""))}};
}

}  // namespace orra::cloud::protocol
