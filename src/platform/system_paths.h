#pragma once

#include <string>

#include "base/error.h"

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

// Makes `fd` the process's standard error.
base::Error RedirectStderr(int fd);

}  // namespace orra::platform
