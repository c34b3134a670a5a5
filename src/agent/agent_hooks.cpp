#include "activity/activity.h"
#include "agent/startup_hooks.h"
#include "device/facts.h"
#include "device/signature.h"
#include "directory/quit_manager.h"
#include "platform/system_volume.h"
#include "vault/config_migrations.h"
#include "vault/db/activity_db.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/keys.h"

namespace orra::agent {
namespace {

// The device key derives from the system volume; asked at each use, so a test's override of
// the platform facility reaches it.
class PlatformSystemVolumeUuid : public vault::ISystemVolumeUuid {
 public:
  base::Result<std::string> GetSystemVolumeUuid() override {
    return platform::GetSystemVolume().GetSystemVolumeUuid();
  }
};

}  // namespace

// The one place where the subsystems are wired into the start-up sequence.
StartupHooks AgentHooks() {
  static PlatformSystemVolumeUuid volume;
  vault::BindSystemVolumeUuid(&volume);
  // Activity texts name the device by the facts' host name, read once at the first recording.
  activity::BindDeviceNameSource([] { return device::Manager().Hostname(); });

  StartupHooks hooks;
  hooks.install_config_steps = vault::InstallKeySteps;
  hooks.init_random_db = [] { return vault::db::RandomDb().Init(); };
  hooks.init_activity_db = [] { return vault::db::ActivityDb().Init(); };
  hooks.check_device_signature = device::checkDeviceSignature;
  hooks.delete_all_random_users = [] { return vault::db::RandomDb().DeleteAllUsers(); };
  hooks.destroy_verifier_db = vault::db::DestroyVerifierDb;
  hooks.ipc_thread = startIpcThread;
  hooks.do_quit = directory::DoQuit;
  hooks.update_if_agent_upgraded = [] { activity::UpdateIfAgentUpgraded(); };
  return hooks;
}

}  // namespace orra::agent
