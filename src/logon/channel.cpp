/*
 * Carries messages between c_ and the caller through the stages in d_: reads pass a message
 * through them in order and writes in reverse, so the last stage added is the innermost layer.
 */
#include "logon/channel.h"

namespace orra::logon {

base::Result<std::optional<std::string>> ChannelPipe::Read() {
  auto message = c_.Read();
  // A read error or the end of the stream is returned untouched, before any stage runs.
  if (!message || !*message) return message;
  std::string data = std::move(**message);
  for (auto& stage : d_) {
    auto inner = stage->Read(data);
    if (!inner) return base::Fail(inner.error());
    data = std::move(*inner);
  }
  return std::optional<std::string>(std::move(data));
}

base::Error ChannelPipe::Write(std::string_view message) {
  std::string data(message);
  for (auto it = d_.rbegin(); it != d_.rend(); ++it) {
    auto outer = (*it)->Write(data);
    if (!outer) return outer.error();
    data = std::move(*outer);
  }
  return c_.Write(data);
}

}  // namespace orra::logon
