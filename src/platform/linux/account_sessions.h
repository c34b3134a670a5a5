#pragma once

// Interactive sessions for LinuxAccounts: systemd-logind over D-Bus where logind runs on the
// machine itself, else the utmp file with SIGHUP to each session's leader. Processes are
// signalled through a pidfd opened before their owner is checked, so a pid that was reused
// by another process in between is never signalled.

#include <sys/types.h>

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

  // Lists the sessions and remembers each one's user for User().
  int Enum(std::vector<std::string>* ids);
  int User(std::string_view id, std::string* user);
  // Ends the session `id` of the user whose uid is `owner`.
  virtual int Logoff(std::string_view id, uid_t owner) = 0;
  // Ends every process the uid runs and waits, bounded, until they are gone.
  virtual int EndUser(uid_t uid, bool* ended) = 0;

 protected:
  // Session id -> user name, in the listed order.
  virtual int list(std::vector<std::pair<std::string, std::string>>* sessions) = 0;

 private:
  base::Mutex mu_;
  std::map<std::string, std::string, std::less<>> users_ GUARDED_BY(mu_);
};

}  // namespace orra::platform
