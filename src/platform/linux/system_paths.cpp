#include "platform/system_paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orra::platform {

namespace {
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = ::secure_getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}
}  // namespace

base::Result<std::string> ProgramDataFolder() { return EnvOr("PROGRAMDATA", "/var/lib"); }

std::string PipePath() { return EnvOr("ORRA_PIPE_PATH", kDefaultPipePath); }

std::string RegistryRoot() { return EnvOr("ORRA_REGISTRY_ROOT", "/etc"); }

base::Error RedirectStderr(int fd) {
  if (dup2(fd, STDERR_FILENO) < 0) return base::ErrnoError("dup2", errno);
  return {};
}

}  // namespace orra::platform
