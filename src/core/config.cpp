#include "core/config.h"

#include <map>

#include "base/mutex.h"
#include "base/text.h"
#include "core/files.h"

namespace orra::core {

namespace {

struct ConfigCache {
  base::Mutex mu;
  std::map<std::string, std::string, std::less<>> values GUARDED_BY(mu);
};

ConfigCache& Cache() {
  static ConfigCache cache;
  return cache;
}

}  // namespace

base::Result<std::string> GetConfig(std::string_view key) {
  ConfigCache& c = Cache();
  base::MutexLock lock(c.mu);
  if (auto it = c.values.find(key); it != c.values.end()) return it->second;
  auto path = GetDataFolder(key);
  if (!path) return base::Fail(path.error());
  auto value = ReadFileToBytes(*path);
  if (!value) return base::Fail(value.error());
  c.values.emplace(std::string(key), *value);
  return *value;
}

int64_t GetIntConfig(std::string_view key, int64_t def) {
  auto value = GetConfig(key);
  if (!value) return def;
  return base::ParseInt(*value).value_or(def);
}

base::Error SetConfig(std::string_view key, std::string_view value) {
  ConfigCache& c = Cache();
  base::MutexLock lock(c.mu);
  auto path = GetDataFolder(key);
  if (!path) return path.error();
  // Replaced whole: a crash mid-write leaves the old value, never an empty key.
  ORRA_RETURN_IF_ERROR(ReplaceFile(*path, value));
  c.values.insert_or_assign(std::string(key), std::string(value));
  return {};
}

void ResetConfigCacheForTest() {
  ConfigCache& c = Cache();
  base::MutexLock lock(c.mu);
  c.values.clear();
}

}  // namespace orra::core
