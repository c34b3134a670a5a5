#include "logon/protocol/channel.h"

#include "crypto/secure_memory.h"

namespace orra::logon {

base::Result<std::optional<std::string>> ChannelPipe::Read() {
  auto message = base_.Read();
  if (!message || !*message) return message;
  std::string data = std::move(**message);
  for (auto& stage : stages_) {
    auto inner = stage->Read(data);
    if (!inner) return base::Fail(inner.error());
    data = std::move(*inner);
  }
  return std::optional<std::string>(std::move(data));
}

base::Error ChannelPipe::Write(std::string_view message) {
  if (stages_.empty()) return base_.Write(message);
  // Each stage's input may be a secret in the clear (a key answered to the logon component):
  // no copy of it outlives the write.
  std::string data;
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
    auto outer = (*it)->Write(it == stages_.rbegin() ? message : std::string_view(data));
    crypto::Wipe(data);
    if (!outer) return outer.error();
    data = std::move(*outer);
  }
  return base_.Write(data);
}

}  // namespace orra::logon
