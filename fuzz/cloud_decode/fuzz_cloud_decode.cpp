// Feeds arbitrary bytes to the envelope decoder and to every payload decoder. Whatever
// decodes must encode again and decode to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "cloud/conversation.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"

namespace {

using namespace orra;
using namespace orra::cloud::protocol;

// Aborts on a failed check so the fuzzer records the current input as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Input that does not decode as T is ignored; a decoded value must encode, decode again and
// compare equal to the first, so T needs operator==.
template <typename T>
void RoundTrip(std::string_view payload) {
  base::Result<T> first = base::json::Decode<T>(payload);
  if (!first) return;
  base::Result<T> second = base::json::Decode<T>(base::json::Encode(*first));
  Check(second && *second == *first);
}

// The fold expression runs RoundTrip once for each listed type, left to right, over the same
// payload.
template <typename... T>
void RoundTripAll(std::string_view payload) {
  (RoundTrip<T>(payload), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view payload = text;
  base::Result<Message> message = DecodeMessage(text);
  // A decoded envelope must encode again, and that text must decode to the same channel; only the
  // channel is compared.
  if (message) {
    base::Result<std::string> again = EncodeMessage(message->channel, message->data);
    Check(static_cast<bool>(again));
    base::Result<Message> decoded_again = DecodeMessage(*again);
    Check(decoded_again && decoded_again->channel == message->channel);
    // From here the payload decoders get the envelope's data text instead of the whole input.
    payload = message->data.text;
    (void)cloud::filterOutSensitive(message->channel, payload);
  }
  // Every payload type is tried whatever the channel says.
  RoundTripAll<GetDeviceMetaKey, GetDeviceStatus, SystemInfo, SystemStatus, GetUsers,
               ActivityMessage, DeviceLogMessage, WebsocketClientInfo, DeviceMetaKeyMessage,
               DeviceStatusMessage, NotifyDeviceMessage, UserInfos, UserChangeMessage,
               GroupChangeMessage, LicenseChangedMessage, ErrorMessage, CommandMessage,
               DeviceUpgrade>(payload);
  (void)cloud::filterOutSensitive("user", payload);
  return 0;
}
