#pragma once

// The channel handler sets the connection supervisor installs: one per start-up phase and one
// per device status that keeps a connection.

#include <memory>

#include "cloud/route_map.h"
#include "directory/handlers.h"
#include "directory/sync_service.h"

namespace orra::agent {

struct RouteMaps {
  // Every incoming channel bound to the handler that only logs.
  cloud::MessageRoute dummy;
  cloud::MessageRoute master_key_phase;
  cloud::MessageRoute device_status_phase;
  cloud::MessageRoute staged;
  cloud::MessageRoute restricted;
  cloud::MessageRoute approved;
};

cloud::MessageRoute getDummyRouteMap();

// The maps over the directory's handlers acting through `links`; the handlers that start a sync
// use `sync_service`.
RouteMaps AgentRouteMaps(directory::HandlerLinks& links,
                         const std::shared_ptr<directory::ISyncService>& sync_service);

}  // namespace orra::agent
