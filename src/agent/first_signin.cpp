#include "agent/first_signin.h"

#include "accounts/sync_critical.h"
#include "agent/service.h"

namespace orra::agent {

const base::Error& ErrDirectorySigninOff() {
  static const base::Error err = base::Error::New("directory sign-in is off");
  return err;
}

base::Result<bool> FirstSignin::hasAccount(std::string_view username) {
  ORRA_ASSIGN_OR_RETURN(std::vector<std::string> regular, links_.accounts.List());
  for (const std::string& name : regular) {
    if (accounts::SameUsername(name, username)) return true;
  }
  return false;
}

base::Error FirstSignin::Create(const std::string& username) {
  if (!links_.users.Settings().enabled) return ErrDirectorySigninOff();
  // Every sign-in asks; most are of users who have their account already.
  ORRA_ASSIGN_OR_RETURN(bool exists, hasAccount(username));
  if (exists) return {};
  ORRA_ASSIGN_OR_RETURN(accounts::UserCtx user, links_.stored_user(username),
                        "no directory record of the user: {}");
  base::Error err;
  {
    accounts::SyncCriticalSection critical(ServiceLog(), links_.sync_critical);
    if (!critical.held()) return base::Error::New("the user sync is busy; try again");
    err = createLocked(user);
  }
  if (err.ok()) {
    if (base::Error refreshed = links_.refresh_snapshot(); refreshed.failed())
      ORRA_ERROR(ServiceLog(), "directory snapshot: {}", refreshed);
  }
  return err;
}

base::Error FirstSignin::createLocked(const accounts::UserCtx& user) {
  auto entry = links_.users.PlanOne(user);
  if (!entry && entry.error().Is(accounts::ErrHasLocalAccount())) {
    // A regular account of that name was made meanwhile; a system account or group of that
    // name is never handed to a directory user.
    ORRA_ASSIGN_OR_RETURN(bool exists, hasAccount(user.Username));
    if (exists) return {};
    return base::Errorf("{} is the name of a system account or group", user.Username);
  }
  if (!entry) return entry.error();
  ORRA_RETURN_IF_ERROR(links_.add_account(platform::NewAccount{
      entry->name, entry->full_name, entry->uid, entry->gid, entry->home, entry->shell}));
  ORRA_INFO(ServiceLog(), "created the account of {} (uid {}) at its first sign-in", entry->name,
            entry->uid);
  // The account stands; a privilege that could not be set is put right by the next sync.
  if (base::Error err = links_.accounts.SetPrivilege(user.Username, user.Privilege); err.failed())
    ORRA_ERROR(ServiceLog(), "user.SetPrivilege {} ({})", user.Username, err);
  links_.record_created(user.Username, user.Privilege);
  return {};
}

}  // namespace orra::agent
