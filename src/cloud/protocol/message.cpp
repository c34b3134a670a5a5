#include "cloud/protocol/message.h"

namespace orra::cloud::protocol {

base::Result<Message> DecodeMessage(std::string_view text) {
  base::Result<Message> message = base::json::Decode<Message>(text);
  if (!message) return message;
  // The generic decoder re-encodes a raw member; take the original bytes instead.
  message->data.text = std::string(base::json::RawMember(text, "data").value_or(""));
  return message;
}

}  // namespace orra::cloud::protocol
