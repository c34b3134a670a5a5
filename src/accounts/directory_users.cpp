/*
 * Applies the uid and gid rule to directory users. PlanDirectoryUser filters a user, then reuses
 * its kept numbers or allocates new ones into a shared IdAllocations. DirectoryUsers caches the
 * settings and the allocations, loaded once under its mutex, rereads the local ids on every plan,
 * and rewrites the allocation file only when a plan changed it. Plan covers all stored users and
 * collects refusals; PlanOne plans one user.
 */
#include "accounts/directory_users.h"

#include <algorithm>
#include <cerrno>

#include "accounts/accounts_log.h"
#include "base/json.h"
#include "platform/account_api.h"
#include "platform/file_system.h"

namespace orra::accounts {
namespace {

using nss::SnapshotEntry;

// The lowest number of the range that `taken` refuses, after `preferred` when that one is free.
std::optional<uint32_t> pick(const DirectorySignin& settings, std::optional<int64_t> preferred,
                             const std::function<bool(uint32_t)>& taken) {
  // The preferred number is used only when it lies inside the range and is free.
  if (preferred && settings.InRange(*preferred) && !taken(static_cast<uint32_t>(*preferred)))
    return static_cast<uint32_t>(*preferred);
  // `id != 0` ends the scan if ++ wraps past the largest uint32_t. Example: with the range
  // 10000..10002 fully taken, the result is nullopt.
  for (uint32_t id = settings.first; id <= settings.last && id != 0; ++id) {
    if (!taken(id)) return id;
  }
  return std::nullopt;
}

// Compares through SameUsername against every user and group name rather than by set lookup, so a
// match follows that function's rule.
bool hasLocalName(const LocalIds& local, std::string_view name) {
  const auto same = [&](const std::string& other) { return SameUsername(other, name); };
  return std::any_of(local.user_names.begin(), local.user_names.end(), same) ||
         std::any_of(local.group_names.begin(), local.group_names.end(), same);
}

base::Result<IdAllocation> allocate(const UserCtx& user, const LocalIds& local,
                                    const DirectorySignin& settings,
                                    const IdAllocations& allocations) {
  // Skips the user's own allocation, found by its directory id, so only other users' numbers count
  // as taken.
  const auto otherHolds = [&](uint32_t IdAllocation::*field, uint32_t id) {
    return std::any_of(
        allocations.users.begin(), allocations.users.end(),
        [&](const IdAllocation& a) { return a.id != user.UserID && a.*field == id; });
  };
  const auto uid = pick(settings, user.UID, [&](uint32_t id) {
    return local.uids.contains(id) || otherHolds(&IdAllocation::uid, id);
  });
  if (!uid)
    return base::Fail(base::Errorf("no free uid left in {}..{}", settings.first, settings.last));
  const auto gidTaken = [&](uint32_t id) {
    return local.gids.contains(id) || otherHolds(&IdAllocation::gid, id);
  };
  // Prefers the directory's GID when it is in range and free, and otherwise the uid just chosen.
  // Example: with uid 10005 and GID 0 out of range, 10005 is wanted, and if 10005 is taken as a
  // gid, pick scans from first.
  const int64_t wanted_gid =
      settings.InRange(user.GID) && !gidTaken(static_cast<uint32_t>(user.GID)) ? user.GID : *uid;
  const auto gid = pick(settings, wanted_gid, gidTaken);
  if (!gid)
    return base::Fail(base::Errorf("no free gid left in {}..{}", settings.first, settings.last));
  return IdAllocation{user.UserID, *uid, *gid};
}

}  // namespace

const base::Error& ErrHasLocalAccount() {
  static const base::Error err = base::Error::New("the user has a local account");
  return err;
}

const base::Error& ErrMayNotSignIn() {
  static const base::Error err = base::Error::New("the user may not sign in");
  return err;
}

base::Result<SnapshotEntry> PlanDirectoryUser(const UserCtx& user, const LocalIds& local,
                                              const DirectorySignin& settings,
                                              IdAllocations& allocations) {
  // These checks run first, so the two errors that Plan ignores win over the naming errors below.
  if (IsReservedName(user.Username) || user.UserStatus != UserCtx::kStatusActive)
    return base::Fail(ErrMayNotSignIn());
  if (hasLocalName(local, user.Username)) return base::Fail(ErrHasLocalAccount());
  if (platform::CheckAccountName(user.Username).failed() ||
      !nss::FitsSnapshotField(user.DisplayName)) {
    return base::Fail(base::Errorf("the name of user {} cannot be an account's", user.UserID));
  }
  auto kept = std::find_if(allocations.users.begin(), allocations.users.end(),
                           [&](const IdAllocation& a) { return a.id == user.UserID; });
  // The new choice is appended, and kept is set again afterwards because push_back may move the
  // vector's elements.
  if (kept == allocations.users.end()) {
    ORRA_ASSIGN_OR_RETURN(IdAllocation chosen, allocate(user, local, settings, allocations));
    allocations.users.push_back(chosen);
    kept = allocations.users.end() - 1;
  } else if (local.uids.contains(kept->uid) || local.gids.contains(kept->gid)) {
    return base::Fail(base::Errorf("uid {} or gid {} of {} is taken by a local account or group",
                                   kept->uid, kept->gid, user.Username));
  }
  // The home folder is home_base + "/" + Username, for example "/home/alice".
  return SnapshotEntry{user.Username,
                       kept->uid,
                       kept->gid,
                       user.DisplayName,
                       settings.home_base + "/" + user.Username,
                       settings.shell};
}

// The settings are read once and cached; later configuration changes are not seen by this object.
const DirectorySignin& DirectoryUsers::Settings() {
  std::lock_guard lock(mu_);
  if (!settings_) settings_ = links_.settings();
  return *settings_;
}

// Callers hold mu_. Allocations are read only once: a missing file (ENOENT) starts an empty list,
// and a file that fails to decode returns its error.
base::Error DirectoryUsers::load() {
  if (!settings_) settings_ = links_.settings();
  if (allocations_) return {};
  IdAllocations read;
  auto text = platform::ReadFile(links_.allocations_path);
  if (text) {
    ORRA_RETURN_IF_ERROR(base::json::Decode(*text, read));
  } else if (text.error().Code() != ENOENT) {
    return text.error();  // there, but unreadable: never start the numbering afresh
  }
  allocations_ = std::move(read);
  return {};
}

// Compares against the copy taken before planning, and writes only on a difference, owner-only
// (0600) through ReplaceFile.
base::Error DirectoryUsers::saveIfChanged(const IdAllocations& before) {
  if (*allocations_ == before) return {};
  return platform::ReplaceFile(links_.allocations_path, base::json::Encode(*allocations_), 0600);
}

base::Result<DirectoryUsers::Snapshot> DirectoryUsers::Plan(const std::vector<UserCtx>& stored) {
  std::lock_guard lock(mu_);
  ORRA_RETURN_IF_ERROR(load());
  Snapshot snapshot;
  // When the feature is off, the result is an empty snapshot and neither the local ids nor the
  // file are touched.
  if (!settings_->enabled) return snapshot;
  ORRA_ASSIGN_OR_RETURN(LocalIds local, links_.local_ids());
  // Kept so that saveIfChanged can tell whether this plan added numbers.
  const IdAllocations before = *allocations_;
  for (const UserCtx& user : stored) {
    auto entry = PlanDirectoryUser(user, local, *settings_, *allocations_);
    if (entry) {
      snapshot.entries.push_back(std::move(*entry));
    } else if (!entry.error().Is(ErrHasLocalAccount()) && !entry.error().Is(ErrMayNotSignIn())) {
      snapshot.refused.push_back(entry.error().Text());
    }
  }
  // New choices are already in memory, but a failed save fails the whole Plan.
  ORRA_RETURN_IF_ERROR(saveIfChanged(before));
  return snapshot;
}

base::Result<SnapshotEntry> DirectoryUsers::PlanOne(const UserCtx& user) {
  std::lock_guard lock(mu_);
  ORRA_RETURN_IF_ERROR(load());
  if (!settings_->enabled) return base::Fail(base::Error::New("directory sign-in is off"));
  ORRA_ASSIGN_OR_RETURN(LocalIds local, links_.local_ids());
  const IdAllocations before = *allocations_;
  // Any refusal, including the two that Plan ignores, is returned to the caller. A refused user
  // adds nothing, so nothing is saved.
  ORRA_ASSIGN_OR_RETURN(SnapshotEntry entry,
                        PlanDirectoryUser(user, local, *settings_, *allocations_));
  ORRA_RETURN_IF_ERROR(saveIfChanged(before));
  return entry;
}

}  // namespace orra::accounts
