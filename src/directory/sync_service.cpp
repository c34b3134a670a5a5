#include "directory/sync_service.h"

#include "directory/sync_engine.h"

namespace orra::directory {

base::Error AgentSyncService::SyncUser(bool local) { return DefaultSyncEngine().SyncUser(local); }

void syncUsers(const std::vector<accounts::UserCtx>& stored,
               const std::vector<std::string>& notFound, const std::vector<std::string>& forbidden,
               const std::vector<cloud::protocol::UserInfo>& users, const std::string& idType) {
  DefaultSyncEngine().syncUsers(stored, notFound, forbidden, users, idType);
}

}  // namespace orra::directory
