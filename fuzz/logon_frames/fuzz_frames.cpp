// The frame splitter over arbitrary streams cut into arbitrary reads: the messages joined by the
// delimiter give back the stream (less a final delimiter), or the stream held a frame too long.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logon/protocol/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;  // bytes per read
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t offset = 0;
  orra::logon::FrameScanner scanner{std::string(orra::logon::kDelimiter)};
  auto read = [&](std::span<char> buf) -> orra::base::Result<size_t> {
    const size_t n = std::min({buf.size(), step, stream.size() - offset});
    std::memcpy(buf.data(), stream.data() + offset, n);
    offset += n;
    return n;
  };
  std::vector<std::string> messages;
  while (true) {
    auto m = scanner.Next(read);
    if (!m) return 0;  // too long: nothing to compare
    if (!*m) break;
    messages.push_back(std::move(**m));
  }
  std::string joined;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) joined += orra::logon::kDelimiter;
    joined += messages[i];
  }
  if (joined != stream && joined + std::string(orra::logon::kDelimiter) != stream) std::abort();
  return 0;
}
