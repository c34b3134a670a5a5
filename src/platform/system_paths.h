#pragma once

// The machine-wide folders and files the agent finds its way by. A process takes them from its
// environment (so the end-to-end tests and the demo run programs on throw-away folders); a test
// inside one process puts its own in place for a scope with ScopedSystemPathsForTesting.

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

// Where the agent listens and where code loaded into other programs (the PAM module) looks for
// it; such code never takes another path from the environment.
inline constexpr const char* kDefaultPipePath = "/run/kavoorraia-service.sock";

// The variables below are read with secure_getenv: in a setuid program the environment belongs
// to the caller, so there the defaults hold.

// The machine-wide application-data folder: $PROGRAMDATA when set, else /var/lib.
base::Result<std::string> ProgramDataFolder();

// The logon socket path: $ORRA_PIPE_PATH when set, else kDefaultPipePath.
std::string PipePath();

// Root of the registry substitute: $ORRA_REGISTRY_ROOT when set, else /etc.
std::string RegistryRoot();

// Paths that answer in place of the environment's; an empty one leaves its path alone.
struct SystemPaths {
  std::optional<std::string> program_data = {};
  std::optional<std::string> pipe = {};
  std::optional<std::string> registry_root = {};
};

// Makes the paths `paths` names answer as given until it goes out of scope; the others stay as
// they were (an outer scope's, else the environment's). Scopes nest, and are not meant to be set
// up while other threads use the paths.
class ScopedSystemPathsForTesting {
 public:
  explicit ScopedSystemPathsForTesting(SystemPaths paths);

 private:
  SystemPaths merged_;
  ScopedOverride<SystemPaths> scope_;
};

}  // namespace orra::platform
