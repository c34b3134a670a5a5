#pragma once

// Framing of the logon channel: each message is followed by a fixed delimiter on the stream.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logon/protocol/channel.h"
#include "platform/local_socket.h"

namespace orra::logon {

inline constexpr std::string_view kDelimiter = "^^2552*1814^^";
// A frame (message and delimiter) never needs more buffer than this.
inline constexpr size_t kMaxFrameBuffer = 65536;
inline constexpr size_t kInitialFrameBuffer = 4096;

// Splits a byte stream into the messages between delimiters. A last message without a
// delimiter counts when the stream ends. Memory stays bounded: a message that cannot fit in
// kMaxFrameBuffer together with its delimiter fails ("a message longer than ... bytes").
class FrameScanner {
 public:
  // Fills the buffer with what the stream has; 0 means the stream ended.
  using ReadFn = std::function<base::Result<size_t>(std::span<char>)>;

  explicit FrameScanner(std::string delimiter) : delimiter_(std::move(delimiter)) {}

  // The next message, or nullopt once the stream has ended and nothing is left.
  base::Result<std::optional<std::string>> Next(const ReadFn& read);

 private:
  // Takes the message before the first delimiter at or after searched_, if there is one.
  std::optional<std::string> tokenize();

  const std::string delimiter_;
  std::vector<char> buf_;
  size_t start_ = 0;     // first unconsumed byte
  size_t end_ = 0;       // one past the last buffered byte
  size_t searched_ = 0;  // no delimiter starts in [start_, searched_)
  bool eof_ = false;
};

// The base channel over one connection. Reads and writes end when `stop` is cancelled.
class FramedChannel final : public IChannel {
 public:
  FramedChannel(platform::LocalConnection& connection, std::string delimiter, std::stop_token stop)
      : scanner_(delimiter),
        connection_(connection),
        delimiter_(std::move(delimiter)),
        stop_(std::move(stop)) {}

  base::Result<std::optional<std::string>> Read() override;
  // Sends the message and the delimiter in one write.
  base::Error Write(std::string_view message) override;
  bool PeerClosed() const override { return connection_.PeerClosed(); }

 private:
  FrameScanner scanner_;
  platform::LocalConnection& connection_;
  const std::string delimiter_;
  const std::stop_token stop_;
};

}  // namespace orra::logon
