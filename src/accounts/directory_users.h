#pragma once

// The directory users who may sign in here before they have a local account, and the uid and
// gid each of them gets.
//
// The uid rule: a user keeps the numbers it was given once. A user seen for the first time gets
// the directory's UID (and GID) when inside the configured range and used by no local account
// (group) and no other directory user; otherwise the lowest free number of the range (for the
// gid, the uid's own number when that is free as a gid). The choice is kept in a small
// owner-only file, so the same user gets the same numbers at every lookup and at the creation of
// its account. A kept number that a local account (or group) has taken since is refused, never
// shared.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/directory_signin.h"
#include "accounts/user.h"
#include "base/error.h"
#include "base/record.h"
#include "nss/directory_snapshot.h"

namespace orra::accounts {

// The user has a local account (or a system account or group of its name): it is not a
// directory user of the snapshot.
const base::Error& ErrHasLocalAccount();
// The user may not sign in (a reserved name, a status other than "Active").
const base::Error& ErrMayNotSignIn();

struct IdAllocation {
  std::string id;  // the directory's UserID
  uint32_t uid = 0;
  uint32_t gid = 0;

  static constexpr std::string_view kName = "IdAllocation";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("id", &IdAllocation::id),
                           base::Field("uid", &IdAllocation::uid),
                           base::Field("gid", &IdAllocation::gid));
  }
  bool operator==(const IdAllocation&) const = default;
};

struct IdAllocations {
  std::vector<IdAllocation> users;

  static constexpr std::string_view kName = "IdAllocations";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("users", &IdAllocations::users));
  }
  bool operator==(const IdAllocations&) const = default;
};

// The snapshot entry of `user` under the rule above; a new choice of numbers is added to
// `allocations`.
base::Result<nss::SnapshotEntry> PlanDirectoryUser(const UserCtx& user, const LocalIds& local,
                                                   const DirectorySignin& settings,
                                                   IdAllocations& allocations);

// The rule over the process's view: the settings, the account files and the allocation file,
// one caller at a time (the snapshot writer and the creation at sign-in share it).
class DirectoryUsers {
 public:
  struct Links {
    std::function<DirectorySignin()> settings;
    // Empty for a machine without account files (nothing collides).
    std::function<base::Result<LocalIds>()> local_ids;
    std::string allocations_path;
  };
  explicit DirectoryUsers(Links links) : links_(std::move(links)) {}

  struct Snapshot {
    std::vector<nss::SnapshotEntry> entries;
    // One text per user refused for a collision.
    std::vector<std::string> refused;
  };
  // The entries of `stored` users who may sign in and have no local account; none when the
  // feature is off.
  base::Result<Snapshot> Plan(const std::vector<UserCtx>& stored);
  // The entry of one user, for the creation of its account.
  base::Result<nss::SnapshotEntry> PlanOne(const UserCtx& user);

  const DirectorySignin& Settings();

 private:
  base::Error load();
  base::Error saveIfChanged(const IdAllocations& before);

  Links links_;
  std::mutex mu_;
  std::optional<DirectorySignin> settings_;
  std::optional<IdAllocations> allocations_;
};

}  // namespace orra::accounts
