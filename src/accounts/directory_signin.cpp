/*
 * Reads the directory sign-in settings from configuration and checks the uid range and the two
 * paths, falling back to defaults. It also gathers the names and numbers that the passwd and group
 * files already use, and maps the backend setting to the folder holding those files.
 */
#include "accounts/directory_signin.h"

#include "accounts/accounts_log.h"
#include "base/text.h"
#include "core/config.h"
#include "platform/colon_records.h"
#include "platform/file_system.h"

namespace orra::accounts {
namespace {

// A missing key falls back silently. A value is kept only if it is longer than "/", starts with
// '/', and has no ':', the field separator of the account files. Trailing slashes are stripped, so
// "/home//" becomes "/home".
std::string pathSetting(std::string_view key, std::string fallback) {
  auto value = core::GetConfig(key);
  if (!value) return fallback;
  std::string path(base::TrimSpace(*value));
  if (path.size() > 1 && path.starts_with('/') && path.find(':') == std::string::npos) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
  }
  ORRA_WARN(UserPlatformLog(), "{} \"{}\" is not an absolute path; using {}", key, path, fallback);
  return fallback;
}

// Records with fewer than three fields or an empty name are skipped. A non-numeric or negative id
// drops only the number and keeps the name.
base::Error readIds(const std::string& path, std::set<std::string, std::less<>>& names,
                    std::set<uint32_t>& ids) {
  ORRA_ASSIGN_OR_RETURN(auto text, platform::ReadFile(path));
  platform::ForEachColonRecord<4>(std::string_view(text.data(), text.size()),
                                  [&](const std::string_view* fields, size_t count) {
                                    if (count < 3 || fields[0].empty()) return;
                                    names.emplace(fields[0]);
                                    if (auto id = base::ParseInt(fields[2]); id && *id >= 0)
                                      ids.insert(static_cast<uint32_t>(*id));
                                  });
  return {};
}

}  // namespace

DirectorySignin ReadDirectorySignin() {
  DirectorySignin settings;
  // Only the value 1 turns the feature on; any other number leaves it off.
  settings.enabled = core::GetIntConfig(kConfigDirectorySignin, 0) == 1;
  const int64_t first = core::GetIntConfig(kConfigDirectoryUidMin, kDefaultDirectoryUidMin);
  const int64_t last = core::GetIntConfig(kConfigDirectoryUidMax, kDefaultDirectoryUidMax);
  // Example: a minimum of 500 is below 1000, so both ends keep the defaults 10000..59999. The
  // warning prints those defaults because settings still holds them.
  if (first < kLowestDirectoryUid || last > kHighestDirectoryUid || first > last) {
    ORRA_WARN(UserPlatformLog(), "directory uid range {}..{} refused; using {}..{}", first, last,
              settings.first, settings.last);
  } else {
    settings.first = static_cast<uint32_t>(first);
    settings.last = static_cast<uint32_t>(last);
  }
  settings.shell = pathSetting(kConfigDirectoryShell, settings.shell);
  settings.home_base = pathSetting(kConfigDirectoryHomeBase, settings.home_base);
  return settings;
}

base::Result<LocalIds> ReadLocalIds(const std::string& etc) {
  LocalIds ids;
  ORRA_RETURN_IF_ERROR(readIds(etc + "/passwd", ids.user_names, ids.uids));
  ORRA_RETURN_IF_ERROR(readIds(etc + "/group", ids.group_names, ids.gids));
  return ids;
}

// "" or "linux" gives "/etc", and "linux:/tmp/x" gives "/tmp/x/etc". "linux:" alone and any other
// value give "".
std::string AccountFilesFolder(std::string_view backend_setting) {
  const std::string_view linux_prefix = "linux:";
  if (backend_setting.empty() || backend_setting == "linux") return "/etc";
  if (backend_setting.starts_with(linux_prefix) && backend_setting.size() > linux_prefix.size())
    return std::string(backend_setting.substr(linux_prefix.size())) + "/etc";
  return "";
}

}  // namespace orra::accounts
