#pragma once

// Interactive sessions for LinuxAccounts: systemd-logind over D-Bus where logind runs on the
// machine itself, else the utmp file with SIGHUP to each session's leader.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/linux/account_linux.h"

namespace orra::platform {

class LinuxAccounts::Sessions {
 public:
  virtual ~Sessions() = default;
  // logind when `prefix` is "/" and the machine was booted with systemd; otherwise the utmp
  // file under the prefix (so another prefix never reaches this machine's sessions).
  static std::unique_ptr<Sessions> New(const std::string& prefix);
  // The utmp file at `path`; a missing file has no sessions.
  static std::unique_ptr<Sessions> FromUtmp(std::string path);

  // Lists the sessions and remembers each one's user for User().
  int Enum(std::vector<std::string>* ids);
  int User(std::string_view id, std::string* user);
  virtual int Logoff(std::string_view id) = 0;

 protected:
  // Session id -> user name, in the listed order.
  virtual int list(std::vector<std::pair<std::string, std::string>>* sessions) = 0;

 private:
  base::Mutex mu_;
  std::map<std::string, std::string, std::less<>> users_ GUARDED_BY(mu_);
};

}  // namespace orra::platform
