/*
 * Passes each user-sync request, local or remote, straight to the engine.
 */
#include "directory/sync_service.h"

#include "directory/sync_engine.h"

namespace orra::directory {

base::Error AgentSyncService::SyncUser(bool local) { return engine_.SyncUser(local); }

}  // namespace orra::directory
