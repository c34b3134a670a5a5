#include "agent/startup_hooks.h"

#include "vault/config_migrations.h"
#include "vault/db/activity_db.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"

namespace orra::agent {

// The one place where the subsystems are wired into the start-up sequence.
StartupHooks AgentHooks() {
  StartupHooks hooks;
  hooks.install_config_steps = vault::InstallKeySteps;
  hooks.init_random_db = [] { return vault::db::RandomDb().Init(); };
  hooks.init_activity_db = [] { return vault::db::ActivityDb().Init(); };
  hooks.delete_all_random_users = [] { return vault::db::RandomDb().DeleteAllUsers(); };
  hooks.destroy_verifier_db = vault::db::DestroyVerifierDb;
  return hooks;
}

}  // namespace orra::agent
