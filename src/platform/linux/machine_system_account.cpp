/*
 * Decides whether an account name belongs to a system account by looking up its uid and comparing
 * it with the regular-user uid range read from /etc/login.defs.
 */
#include <pwd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system_account.h"

namespace orra::platform {

namespace {

constexpr const char* kLoginDefs = "/etc/login.defs";

}  // namespace

bool IsMachineSystemAccount(std::string_view name) {
  const std::string user(name);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  // The buffer doubles while the lookup reports ERANGE: 16384, 32768, and so on up to 1048576
  // bytes. If the 1 MiB try still reports ERANGE, err stays ERANGE.
  while ((err = ::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // An unknown name and a failed lookup are both treated as not a system account.
  if (err != 0 || found == nullptr) return false;
  // If the file cannot be opened, the text passed on is empty.
  std::ifstream defs(kLoginDefs);
  std::stringstream text;
  text << defs.rdbuf();
  return IsSystemUid(found->pw_uid, ParseRegularUidRange(text.str()));
}

}  // namespace orra::platform
