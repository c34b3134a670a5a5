#pragma once

// The account of a directory user's first sign-in on Linux: made once the user has proved the
// password on the logon channel, inside the user-sync critical section, with the numbers and
// paths the NSS snapshot gave it. From then on the sync manages it like every other account.

#include <functional>
#include <string>
#include <string_view>

#include "accounts/directory_users.h"
#include "accounts/user.h"
#include "base/error.h"
#include "core/syslock.h"
#include "platform/new_account.h"

namespace orra::agent {

// "directory sign-in is off"
const base::Error& ErrDirectorySigninOff();

class FirstSignin {
 public:
  struct Links {
    accounts::DirectoryUsers& users;
    // The stored record of a user by account name.
    std::function<base::Result<accounts::UserCtx>(const std::string&)> stored_user;
    accounts::UserInterface& accounts;
    std::function<base::Error(const platform::NewAccount&)> add_account;
    core::ISystemLock& sync_critical;
    // Records `user_created` with the name and the directory privilege.
    std::function<void(std::string_view name, std::string_view privilege)> record_created;
    // Takes the new account's user out of the NSS snapshot.
    std::function<base::Error()> refresh_snapshot;
  };

  explicit FirstSignin(Links links) : links_(std::move(links)) {}

  // Makes the account of `username`; success without a change when it exists already.
  base::Error Create(const std::string& username);

 private:
  // A regular account of that name (system accounts are not listed).
  base::Result<bool> hasAccount(std::string_view username);
  base::Error createLocked(const accounts::UserCtx& user);

  Links links_;
};

}  // namespace orra::agent
