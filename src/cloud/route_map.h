#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace orra::cloud {

// Handles the raw payload bytes of one incoming message. Runs on the conversation's
// dispatch thread, one message at a time.
class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  virtual void Handle(std::string_view payload) = 0;
};

// Channel name -> handler. Copies share their handlers, so a map can be built once and
// extended into variants.
class MessageRoute {
 public:
  using Handler = std::shared_ptr<MessageHandlerInterface>;

  // Adds or replaces the channel's handler.
  void AddRoute(std::string channel, Handler handler);
  // The channel's handler, or null when the channel has none. The caller shares it, so a
  // handler stays alive while it runs even if the map is replaced meanwhile.
  Handler Route(std::string_view channel) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

MessageRoute NewMessageRoute();

}  // namespace orra::cloud
