/*
 * Gives the program-data folder, pipe path and registry root, each from the innermost test
 * override that sets it, else from a non-empty environment variable, else a default. Each testing
 * scope merges its paths over those already in force, so a path it leaves unset keeps the outer
 * value.
 */
#include "platform/system_paths.h"

#include <cstdlib>

namespace orra::platform {

namespace {

const SystemPaths& overrides() {
  static SystemPaths none;
  return ScopedOverride<SystemPaths>::Current(none);
}

// An override wins even when it is empty, while an empty environment value falls back, so
// PROGRAMDATA="" yields /var/lib.
std::string pathOf(const std::optional<std::string>& set, const char* env, const char* fallback) {
  if (set) return *set;
  const char* v = ::secure_getenv(env);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

// `inner`'s paths where it sets them, else `outer`'s.
SystemPaths merge(const SystemPaths& outer, SystemPaths inner) {
  if (!inner.program_data) inner.program_data = outer.program_data;
  if (!inner.pipe) inner.pipe = outer.pipe;
  if (!inner.registry_root) inner.registry_root = outer.registry_root;
  return inner;
}

}  // namespace

base::Result<std::string> ProgramDataFolder() {
  return pathOf(overrides().program_data, "PROGRAMDATA", "/var/lib");
}

std::string PipePath() { return pathOf(overrides().pipe, "ORRA_PIPE_PATH", kDefaultPipePath); }

std::string RegistryRoot() {
  return pathOf(overrides().registry_root, "ORRA_REGISTRY_ROOT", "/etc");
}

ScopedSystemPathsForTesting::ScopedSystemPathsForTesting(SystemPaths paths)
    : merged_(merge(overrides(), std::move(paths))), scope_(merged_) {}

}  // namespace orra::platform
