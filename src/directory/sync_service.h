#pragma once

#include <string>
#include <vector>

#include "accounts/user.h"
#include "base/error.h"
#include "cloud/protocol/payloads.h"

namespace orra::directory {

// Starts a user sync: local re-applies the stored records to the local accounts; remote asks
// the cloud about every known and local user and returns once the requests are queued.
class ISyncService {
 public:
  virtual ~ISyncService() = default;
  virtual base::Error SyncUser(bool local) = 0;
};

class AgentSyncService : public ISyncService {
 public:
  base::Error SyncUser(bool local) override;
};

// Applies one cloud "user" answer; `stored` are the verifier database's rows as read just
// before the call. No failure stops the answer: each is logged.
void syncUsers(const std::vector<accounts::UserCtx>& stored,
               const std::vector<std::string>& notFound, const std::vector<std::string>& forbidden,
               const std::vector<cloud::protocol::UserInfo>& users, const std::string& idType);

}  // namespace orra::directory
