// The request entry point on arbitrary messages: parsing never fails badly, every message gets
// exactly the answer it should, and a parsed request survives being written and read again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "logon/request.h"

namespace {

// Recorder: Read always returns an empty optional and Write keeps every message in `written`, so
// the fuzzer can count what HandleMessage wrote back itself.
class Recorder : public orra::logon::IChannel {
 public:
  orra::base::Result<std::optional<std::string>> Read() override {
    return std::optional<std::string>();
  }
  orra::base::Error Write(std::string_view m) override {
    written.emplace_back(m);
    return {};
  }
  std::vector<std::string> written;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orra;
  const std::string message(reinterpret_cast<const char*>(data), size);
  int routed = 0;
  int handshakes = 0;
  // Both handlers only count their calls; the first returns a string of 32 'k' characters as its
  // result.
  const logon::ServerHandlers handlers{
      [&](const base::json::Raw&, logon::IChannel&, std::stop_token) -> base::Result<std::string> {
        ++handshakes;
        return std::string(32, 'k');
      },
      [&](bool, const logon::Request&, logon::IChannel&, std::stop_token, std::string_view) {
        ++routed;
      }};
  Recorder base;
  logon::ChannelPipe channel(base);
  logon::Session session{channel, handlers, {}, false, {}};
  logon::HandleMessage(session, message);

  auto request = base::json::Decode<logon::Request>(message);
  if (!request) {
    // A message that does not decode as a Request must get exactly one direct write on the base
    // channel and reach neither handler.
    if (base.written.size() != 1 || routed + handshakes != 0) std::abort();
    return 0;
  }
  // A decoded request reaches exactly one handler and writes nothing directly, and the session
  // ends up authenticated exactly when its action is "auth".
  if (!base.written.empty() || routed + handshakes != 1) std::abort();
  if (session.authenticated != (request->action == "auth")) std::abort();
  // Encoding the decoded request and decoding it again must succeed and keep the action.
  auto again = base::json::Decode<logon::Request>(base::json::Encode(*request));
  if (!again || again->action != request->action) std::abort();
  return 0;
}
