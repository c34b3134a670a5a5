// The account of a directory user's first sign-in: groupadd, then useradd with the user's own
// numbers, a home from the skeleton and a locked password.

#include <string>

#include "platform/linux/account_linux.h"

namespace orra::platform {
namespace {

// groupadd and useradd: the name (9) or the number (4) is taken.
constexpr int kExitNumberInUse = 4;
constexpr int kExitNameTaken = 9;

}  // namespace

int LinuxAccounts::UserAddWithIds(const NewAccount& account) {
  if (CheckAccountName(account.name).failed()) return kStatusBadUsername;
  // A name or number already taken makes groupadd or useradd fail (2224); nothing is shared.
  const std::string gid = std::to_string(account.gid);
  int status = run("groupadd", {"-g", gid, "--", account.name},
                   {{kExitNameTaken, kStatusUserExists}, {kExitNumberInUse, kStatusUserExists}});
  if (status != kStatusOk) return status;
  // Under a throw-away prefix the skeleton is the prefix's own copy.
  const std::string skel = (options_.prefix == "/" ? "" : options_.prefix) + "/etc/skel";
  // No -p: the password stays locked ("!"), sign-in goes through the agent.
  status = run("useradd",
               {"-u", std::to_string(account.uid), "-g", gid, "-c", account.full_name, "-d",
                account.home, "-m", "-k", skel, "-s", account.shell, "--", account.name},
               {{kExitNameTaken, kStatusUserExists}, {kExitNumberInUse, kStatusUserExists}});
  if (status != kStatusOk) run("groupdel", {"--", account.name}, {});
  return status;
}

}  // namespace orra::platform
