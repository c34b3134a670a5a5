#pragma once

// Directory sign-in on Linux: the settings that let a directory user without a local account
// sign in here (the account is made at the first successful sign-in), and the numbers and names
// this machine's account files already use.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::accounts {

// Configuration keys, one file each in the data folder.
inline constexpr std::string_view kConfigDirectorySignin = "directory_signin";  // 1: on
inline constexpr std::string_view kConfigDirectoryUidMin = "directory_uid_min";
inline constexpr std::string_view kConfigDirectoryUidMax = "directory_uid_max";
inline constexpr std::string_view kConfigDirectoryShell = "directory_shell";
inline constexpr std::string_view kConfigDirectoryHomeBase = "directory_home_base";

// The numbers below are those of ordinary accounts on Debian (login.defs UID_MIN) and leave
// the numbers of system accounts and of "nobody" (65534) out.
inline constexpr int64_t kDefaultDirectoryUidMin = 10000;
inline constexpr int64_t kDefaultDirectoryUidMax = 59999;
inline constexpr int64_t kLowestDirectoryUid = 1000;
inline constexpr int64_t kHighestDirectoryUid = 65533;

struct DirectorySignin {
  bool enabled = false;
  // Directory users get uids and gids in first..last.
  uint32_t first = kDefaultDirectoryUidMin;
  uint32_t last = kDefaultDirectoryUidMax;
  std::string shell = "/bin/bash";
  std::string home_base = "/home";

  bool InRange(int64_t id) const { return id >= first && id <= last; }
};

// The settings from the configuration. A range outside kLowestDirectoryUid..kHighestDirectoryUid,
// or empty, and a shell or home base that is not an absolute path, fall back to the defaults
// with a warning.
DirectorySignin ReadDirectorySignin();

// What the account files already hold, system accounts and groups included.
struct LocalIds {
  std::set<std::string, std::less<>> user_names;
  std::set<std::string, std::less<>> group_names;
  std::set<uint32_t> uids;
  std::set<uint32_t> gids;
};

// Reads <etc>/passwd and <etc>/group.
base::Result<LocalIds> ReadLocalIds(const std::string& etc);

// The folder of the account files the backend setting names ("linux", "linux:<dir>"); empty
// for a simulated machine, which has no numbers.
std::string AccountFilesFolder(std::string_view backend_setting);

}  // namespace orra::accounts
