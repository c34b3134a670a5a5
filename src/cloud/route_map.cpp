/*
 * Keeps a channel-to-handler map; lookups hand out shared handler pointers and give null for an
 * unknown channel.
 */
#include "cloud/route_map.h"

namespace orra::cloud {

void MessageRoute::AddRoute(std::string channel, Handler handler) {
  routes_[std::move(channel)] = std::move(handler);
}

MessageRoute::Handler MessageRoute::Route(std::string_view channel) const {
  const auto it = routes_.find(channel);
  return it == routes_.end() ? nullptr : it->second;
}

MessageRoute NewMessageRoute() { return MessageRoute(); }

}  // namespace orra::cloud
