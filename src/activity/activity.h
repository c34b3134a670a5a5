#pragma once

// The activity cache: recording functions that store events in activity.db and wake the
// uploader, which sends them to the cloud on channel "log" in batches while connected.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "activity/events.h"
#include "base/error.h"
#include "base/mutex.h"
#include "cloud/conversation.h"
#include "core/flags.h"
#include "vault/db/activity_db.h"

namespace orra::activity {

// A flag under its own mutex. Fetch holds the mutex through its function, so a Set that
// comes during a fetch lands after the fetch's own result and is not lost.
class atomicSetter {
 public:
  void Set(bool value);
  // Looks every `poll` until the value is true (true), or until `stop` (false).
  bool Wait(std::stop_token stop, std::chrono::milliseconds poll = std::chrono::seconds(1));
  // Calls `f` under the mutex; when it succeeds, its result becomes the value.
  base::Error Fetch(const std::function<base::Result<bool>()>& f);
  bool Get();

 private:
  base::Mutex mu_;
  bool value_ GUARDED_BY(mu_) = false;
};

// Where events are recorded: the cache, the pending flag and the device name of the texts.
class ActivityCache {
 public:
  ActivityCache(vault::db::activityDb& db, std::string device_name)
      : db_(db), device_name_(std::move(device_name)) {}

  // Stores one record and wakes the uploader, also when the insert failed (logged).
  void AddToCache(uint64_t id, int level, std::chrono::system_clock::time_point time,
                  std::string actor, std::string event, std::vector<std::string> args);

  void AddUserEnabled(std::string_view user);
  void AddUserDisabled(std::string_view user);
  void AddUserRenamed(std::string_view old_name, std::string_view new_name);
  void AddUserPrivilegeChanged(std::string_view user, std::string_view old_privilege,
                               std::string_view new_privilege);
  void AddUserSignedOut(std::string_view user);
  void AddAgentApproved();
  void AddAgentUpgraded(std::string_view version);

  // Records an agent upgrade when `version` differs from the stored agent_version, and
  // stores it; the same version again records nothing.
  void UpdateIfAgentUpgraded(std::string_view version);

  vault::db::activityDb& db() { return db_; }
  atomicSetter& pending() { return activity_pending_; }
  const std::string& deviceName() const { return device_name_; }

 private:
  void addSystemEvent(std::string_view event, std::vector<std::string> args);

  vault::db::activityDb& db_;
  const std::string device_name_;
  atomicSetter activity_pending_;
};

// Paces of the uploader; tests and benches shorten them.
struct UploaderTiming {
  std::chrono::milliseconds pause{std::chrono::seconds(60)};  // after each upload
  std::chrono::milliseconds pendingPoll{std::chrono::seconds(1)};
};

// Sends the cached events of one connection cycle. At most 100 per upload, one upload per
// pause. A batch leaves the cache only once the conversation wrote it to the connection.
class Uploader {
 public:
  static constexpr int kBatchSize = 100;

  Uploader(ActivityCache& cache, cloud::conversation& conversation, const core::FlagWatcher& flags,
           UploaderTiming timing = {})
      : cache_(cache), conversation_(conversation), flags_(flags), timing_(timing) {}

  // Runs until `stop` (the cycle's scope) is cancelled.
  void RunUploader(std::stop_token stop);

  // Sends one batch; unreadable ids go with it, so they leave the cache too. Returns the
  // queueing error; a batch queued but not written stays cached without an error.
  base::Error uploadActivity(const std::vector<ActivityCtx>& records,
                             const std::vector<uint64_t>& unreadable, std::stop_token stop);

 private:
  ActivityCache& cache_;
  cloud::conversation& conversation_;
  const core::FlagWatcher& flags_;
  const UploaderTiming timing_;
};

}  // namespace orra::activity
