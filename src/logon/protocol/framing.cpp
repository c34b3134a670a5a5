/*
 * Splits the logon stream into messages and writes each message followed by its delimiter.
 * FrameScanner::Next keeps the unread bytes of one growing buffer between start_ and end_. It asks
 * tokenize for a complete message, and only when there is none does it compact the buffer, grow it
 * and read more. FramedChannel connects Next to the connection and the stop token.
 */
#include "logon/protocol/framing.h"

#include <algorithm>
#include <cstring>

#include "logon/protocol/ipc_log.h"

namespace orra::logon {

std::optional<std::string> FrameScanner::tokenize() {
  const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(std::max(start_, searched_));
  const auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
  const auto hit = std::search(from, last, delimiter_.begin(), delimiter_.end());
  // Example with the 13-byte delimiter: on a miss with end_ = 100, searched_ becomes 88, so only
  // the last 12 bytes are searched again once more data arrives.
  if (hit == last) {
    // A delimiter may still start in the last few bytes once more arrive.
    searched_ =
        std::max(start_, end_ >= delimiter_.size() ? end_ - delimiter_.size() + 1 : size_t{0});
    return std::nullopt;
  }
  const size_t pos = static_cast<size_t>(hit - buf_.begin());
  std::string message(buf_.data() + start_, pos - start_);
  // Consuming the delimiter as well keeps searched_ equal to start_, which the compaction in Next
  // relies on.
  start_ = searched_ = pos + delimiter_.size();
  return message;
}

base::Result<std::optional<std::string>> FrameScanner::Next(const ReadFn& read) {
  while (true) {
    if (auto message = tokenize()) return message;
    if (eof_) {
      // Once everything is consumed after the end of the stream, this and every later call returns
      // nullopt.
      if (start_ == end_) return std::optional<std::string>();
      std::string rest(buf_.data() + start_, end_ - start_);
      start_ = searched_ = end_;
      return std::optional<std::string>(std::move(rest));
    }
    // Keep the unconsumed bytes at the front, then make room for more.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      // searched_ is never below start_, so this subtraction cannot wrap.
      searched_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // The buffer grows through 4096, 8192 and so on up to 65536 bytes. A full buffer of that
      // size with no delimiter in it fails before the stream has to end.
      if (buf_.size() >= kMaxFrameBuffer) {
        return base::Fail(
            base::Errorf("a message longer than {} bytes", kMaxFrameBuffer - kDelimiter.size()));
      }
      buf_.resize(buf_.empty() ? kInitialFrameBuffer : std::min(buf_.size() * 2, kMaxFrameBuffer));
    }
    auto n = read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return base::Fail(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

base::Result<std::optional<std::string>> FramedChannel::Read() {
  return scanner_.Next([this](std::span<char> buf) { return connection_.Read(buf, stop_); });
}

base::Error FramedChannel::Write(std::string_view message) {
  std::string frame;
  frame.reserve(message.size() + delimiter_.size());
  frame.append(message);
  frame.append(delimiter_);
  // Sending one frame string puts the message and the delimiter in a single write, and a failure
  // is logged before it is returned.
  base::Error err = connection_.Write(frame, stop_);
  if (err.failed()) ORRA_ERROR(IpcLog(), "{}", err);
  return err;
}

}  // namespace orra::logon
