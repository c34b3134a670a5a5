#pragma once

#include "base/error.h"

namespace orra::directory {

// Starts a user sync: local re-applies the stored records to the local accounts; remote asks
// the cloud about every known and local user and returns once the requests are queued.
class ISyncService {
 public:
  virtual ~ISyncService() = default;
  virtual base::Error SyncUser(bool local) = 0;
};

class SyncEngine;

// The service over the engine it is given.
class AgentSyncService : public ISyncService {
 public:
  explicit AgentSyncService(SyncEngine& engine) : engine_(engine) {}
  base::Error SyncUser(bool local) override;

 private:
  SyncEngine& engine_;
};

}  // namespace orra::directory
