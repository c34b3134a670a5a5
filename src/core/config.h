#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::core {

// Configuration keys: one file per key in the data folder.
inline constexpr std::string_view kConfigTenant = "tenant";
inline constexpr std::string_view kConfigDomain = "domain";
inline constexpr std::string_view kConfigReportStatusPeriod = "report_status_period";
inline constexpr std::string_view kConfig2waySyncPeriod = "2way_sync_period";
inline constexpr std::string_view kConfigLoginTimeout = "login_timeout";
inline constexpr std::string_view kConfigAgentVersion = "agent_version";
inline constexpr std::string_view kConfigFileProtection = "file_protection";

// The value is the file's whole content; cached after the first successful read or write.
base::Result<std::string> GetConfig(std::string_view key);
// GetConfig parsed as a decimal integer; `def` on any failure.
int64_t GetIntConfig(std::string_view key, int64_t def);
// Replaces the key's file whole (mode 0600); the cache changes only when the write succeeded.
base::Error SetConfig(std::string_view key, std::string_view value);

struct ConfigCache;

// The cache above holds the values as one run of the agent saw them: a file changed behind its
// back is read at the next start. The process has one cache; this puts a fresh, empty one in
// place for its scope, which is how a test starts on a new data folder
// (core::testing::TempDataFolder) or simulates a restart. Scopes nest; the one replaced comes
// back at the end.
class ScopedFreshConfigForTesting {
 public:
  ScopedFreshConfigForTesting();
  ~ScopedFreshConfigForTesting();
  ScopedFreshConfigForTesting(const ScopedFreshConfigForTesting&) = delete;
  ScopedFreshConfigForTesting& operator=(const ScopedFreshConfigForTesting&) = delete;

 private:
  std::shared_ptr<ConfigCache> replaced_;
};

}  // namespace orra::core
