#pragma once

// Message channels of one logon connection: a base channel of frames and the transform stages
// stacked on it once the client has authenticated.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orra::logon {

class IChannel {
 public:
  virtual ~IChannel() = default;
  // The next message, or nullopt once the peer has closed the stream. An empty message is a
  // message.
  virtual base::Result<std::optional<std::string>> Read() = 0;
  virtual base::Error Write(std::string_view message) = 0;
  // Whether the peer has gone away; lets a request that waits long end early.
  virtual bool PeerClosed() const { return false; }
};

// A transform stage: Read turns a received message into its inner form, Write an outgoing
// message into its outer form.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual base::Result<std::string> Read(std::string_view message) = 0;
  virtual base::Result<std::string> Write(std::string_view message) = 0;
};

// A base channel with stages: received messages pass the stages in the order they were added,
// outgoing ones in the reverse order, so the first stage added is the outermost layer.
class ChannelPipe final : public IChannel {
 public:
  explicit ChannelPipe(IChannel& base) : base_(base) {}

  void AddPipe(std::unique_ptr<IPipe> stage) { stages_.push_back(std::move(stage)); }

  base::Result<std::optional<std::string>> Read() override;
  base::Error Write(std::string_view message) override;
  bool PeerClosed() const override { return base_.PeerClosed(); }

 private:
  IChannel& base_;
  std::vector<std::unique_ptr<IPipe>> stages_;
};

}  // namespace orra::logon
