#include "cloud/route_map.h"

namespace orra::cloud {

void MessageRoute::AddRoute(std::string channel, Handler handler) {
  routes_[std::move(channel)] = std::move(handler);
}

std::pair<MessageRoute::Handler, bool> MessageRoute::Route(std::string_view channel) const {
  const auto it = routes_.find(channel);
  if (it == routes_.end()) return {nullptr, false};
  return {it->second, true};
}

MessageRoute NewMessageRoute() { return MessageRoute(); }

}  // namespace orra::cloud
