#include "agent/startup_hooks.h"

namespace orra::agent {

// The one place where the subsystems are wired into the start-up sequence.
StartupHooks AgentHooks() {
  StartupHooks hooks;
  return hooks;
}

}  // namespace orra::agent
