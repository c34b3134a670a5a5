#pragma once

#include <string>

#include "base/error.h"

namespace orra::platform {

// The machine-wide application-data folder: $PROGRAMDATA when set, else /var/lib.
base::Result<std::string> ProgramDataFolder();

// The logon socket path: $ORRA_PIPE_PATH when set, else /run/kavoorraia-service.sock.
std::string PipePath();

// Root of the registry substitute: $ORRA_REGISTRY_ROOT when set, else /etc.
std::string RegistryRoot();

}  // namespace orra::platform
