/*
 * Reads and writes configuration values kept one file per key, and memoises each value in a
 * process-wide ConfigCache. The current cache sits in a slot behind its own mutex. Each call takes
 * a shared_ptr to the cache and then locks it, so a test that swaps in a fresh cache never frees
 * one another thread is using. GetSecondsConfig adds range checking and warns once per key about
 * an unusable value, until SetConfig replaces that value.
 */
#include "core/config.h"

#include <map>
#include <optional>
#include <set>

#include "base/mutex.h"
#include "base/text.h"
#include "core/config_seconds.h"
#include "core/core_log.h"
#include "core/files.h"

namespace orra::core {

struct ConfigCache {
  base::Mutex mu;
  std::map<std::string, std::string, std::less<>> values GUARDED_BY(mu);
  // Keys whose unusable value was already warned about.
  std::set<std::string, std::less<>> warned GUARDED_BY(mu);
};

namespace {

// Shared, so a thread still reading through a cache a test scope replaced keeps it alive.
struct CacheSlot {
  base::Mutex mu;
  std::shared_ptr<ConfigCache> current GUARDED_BY(mu) = std::make_shared<ConfigCache>();
};

CacheSlot& Slot() {
  // Allocated and never freed, so the slot stays usable even during static destruction.
  static CacheSlot& slot = *new CacheSlot;
  return slot;
}

std::shared_ptr<ConfigCache> Cache() {
  CacheSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  return slot.current;
}

std::shared_ptr<ConfigCache> SwapCache(std::shared_ptr<ConfigCache> cache) {
  CacheSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  std::swap(slot.current, cache);
  // Returns the cache that was in place, which the test scope keeps so it can restore it later.
  return cache;
}

}  // namespace

// Values are trimmed of surrounding white space, every key alike: a value written with `echo`
// ends in a line break.
base::Result<std::string> GetConfig(std::string_view key) {
  const std::shared_ptr<ConfigCache> cache = Cache();
  ConfigCache& c = *cache;
  base::MutexLock lock(c.mu);
  if (auto it = c.values.find(key); it != c.values.end()) return it->second;
  auto path = GetDataFolder(key);
  // Read failures are not cached, so the next call tries the file again.
  if (!path) return base::Fail(path.error());
  auto content = ReadFileToBytes(*path);
  if (!content) return base::Fail(content.error());
  const std::string value(base::TrimSpace(*content));
  c.values.emplace(std::string(key), value);
  return value;
}

int64_t GetIntConfig(std::string_view key, int64_t def) {
  auto value = GetConfig(key);
  if (!value) return def;
  return base::ParseInt(*value).value_or(def);
}

int64_t GetSecondsConfig(std::string_view key, int64_t def, int64_t min, int64_t max) {
  auto text = GetConfig(key);
  if (!text) return def;
  const std::optional<int64_t> value = base::ParseInt(*text);
  // With min 10 and max 3600: "5000" gives 3600, "5" and "abc" give def, and "60" gives 60.
  int64_t used = def;
  std::string_view why = "not a whole number of seconds";
  if (value && *value > max) {
    used = max;
    why = "above the longest allowed";
  } else if (value && *value < min) {
    why = "below the shortest allowed";
  } else if (value) {
    return *value;
  }
  const std::shared_ptr<ConfigCache> cache = Cache();
  ConfigCache& c = *cache;
  base::MutexLock lock(c.mu);
  // Warns only the first time for each key; SetConfig clears the mark, so a later bad value warns
  // again.
  if (c.warned.emplace(key).second) {
    ORRA_WARN(UtilsLog(), "configuration {} is '{}': {} ({} .. {} s); {} s is used", key, *text,
              why, min, max, used);
  }
  return used;
}

base::Error SetConfig(std::string_view key, std::string_view value) {
  const std::shared_ptr<ConfigCache> cache = Cache();
  ConfigCache& c = *cache;
  // The cache lock is held across the file write, so a concurrent GetConfig on this cache waits
  // until the write has finished.
  base::MutexLock lock(c.mu);
  auto path = GetDataFolder(key);
  if (!path) return path.error();
  // Replaced whole: a crash mid-write leaves the old value, never an empty key.
  ORRA_RETURN_IF_ERROR(ReplaceFile(*path, value));
  // Stored trimmed, just as GetConfig would read it back.
  c.values.insert_or_assign(std::string(key), std::string(base::TrimSpace(value)));
  c.warned.erase(std::string(key));
  return {};
}

ScopedFreshConfigForTesting::ScopedFreshConfigForTesting()
    : replaced_(SwapCache(std::make_shared<ConfigCache>())) {}

ScopedFreshConfigForTesting::~ScopedFreshConfigForTesting() { SwapCache(std::move(replaced_)); }

}  // namespace orra::core
