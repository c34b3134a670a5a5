/*
 * Builds the channel-to-handler tables the agent switches between. The base table sends every
 * known incoming channel to one shared handler that only logs, and each other table is a copy of
 * it with chosen channels rebound to real directory handlers. AgentRouteMaps creates each handler
 * once and shares the error, notify and upgrade handlers across tables. The two start-up phase
 * tables get a notify handler built without the sync service, while staged, restricted and
 * approved get one that carries it.
 */
#include "agent/route_maps.h"

#include "accounts/directory_signin.h"
#include "cloud/protocol/channels.h"
#include "directory/handlers.h"

namespace orra::agent {

namespace protocol = cloud::protocol;

cloud::MessageRoute getDummyRouteMap() {
  cloud::MessageRoute route = cloud::NewMessageRoute();
  // One Dummy instance serves all ten channels, so every table copied from this one points at the
  // same object until a channel is rebound.
  const auto dummy = std::make_shared<directory::Dummy>();
  for (std::string_view channel :
       {protocol::kChannelNotifyDevice, protocol::kChannelDeviceStatus,
        protocol::kChannelDeviceMetaKey, protocol::kChannelUser, protocol::kChannelUserChangedEvent,
        protocol::kChannelGroupChangedEvent, protocol::kChannelCommand, protocol::kChannelError,
        protocol::kChannelDeviceUpgrade, protocol::kChannelLicenseChanged}) {
    route.AddRoute(std::string(channel), dummy);
  }
  return route;
}

RouteMaps AgentRouteMaps(directory::HandlerLinks& links,
                         const std::shared_ptr<directory::ISyncService>& sync_service) {
  const auto error = std::make_shared<directory::Error>(links);
  // During the start-up phases a notification may close the connection but never start a sync.
  const auto notify_without_sync = std::make_shared<directory::NotifyDevice>(links);
  const auto notify = std::make_shared<directory::NotifyDevice>(links, sync_service);
  const auto upgrade = std::make_shared<directory::DeviceUpgrade>(links);
  // `route` is taken by value, so each call edits its own copy of maps.dummy and the base table
  // stays all-Dummy for the next call.
  const auto with =
      [](cloud::MessageRoute route,
         std::initializer_list<std::pair<std::string_view, cloud::MessageRoute::Handler>>
             replaced) {
        // Each pair names a channel already in the copied table; the test expects the new handler
        // type there, so AddRoute replaces the Dummy binding.
        for (const auto& [channel, handler] : replaced)
          route.AddRoute(std::string(channel), handler);
        return route;
      };

  RouteMaps maps;
  // Filled first because every later table is derived from it.
  maps.dummy = getDummyRouteMap();
  maps.master_key_phase =
      with(maps.dummy,
           {{protocol::kChannelDeviceMetaKey, std::make_shared<directory::DeviceMetaKey>(links)},
            {protocol::kChannelError, error},
            {protocol::kChannelNotifyDevice, notify_without_sync}});
  maps.device_status_phase =
      with(maps.dummy,
           {{protocol::kChannelDeviceStatus, std::make_shared<directory::DeviceStatus>(links)},
            {protocol::kChannelError, error},
            {protocol::kChannelNotifyDevice, notify_without_sync}});
  maps.staged = with(maps.dummy, {{protocol::kChannelNotifyDevice, notify},
                                  {protocol::kChannelError, error},
                                  {protocol::kChannelDeviceUpgrade, upgrade}});
  maps.restricted = with(
      maps.dummy, {{protocol::kChannelNotifyDevice, notify}, {protocol::kChannelError, error}});
  // The only table that binds the user, group, command and licence channels; the directory sign-in
  // setting is read once, here, when the maps are built.
  maps.approved =
      with(maps.dummy,
           {{protocol::kChannelNotifyDevice, notify},
            {protocol::kChannelUser, std::make_shared<directory::User>(links)},
            {protocol::kChannelUserChangedEvent, std::make_shared<directory::UserChange>(links)},
            {protocol::kChannelGroupChangedEvent,
             std::make_shared<directory::GroupChange>(sync_service)},
            {protocol::kChannelCommand, std::make_shared<directory::Command>()},
            {protocol::kChannelError, error},
            {protocol::kChannelDeviceUpgrade, upgrade},
            {protocol::kChannelLicenseChanged,
             std::make_shared<directory::LicenseChanged>(
                 links, sync_service, accounts::ReadDirectorySignin().enabled)}});
  return maps;
}

}  // namespace orra::agent
