/*
 * Keeps a mutex-guarded pending flag, records activity events into the cache database, and runs
 * the loop that drains that cache in batches. Each recording call inserts one row and sets the
 * flag; RunUploader waits for the connected flag and the pending flag, lists up to kBatchSize rows
 * under the flag's mutex so the flag becomes whether anything was found, then hands the rows to
 * uploadActivity, which deletes them only once the conversation reports them written.
 */
#include "activity/activity.h"

#include <condition_variable>
#include <thread>

#include "activity/activity_log.h"
#include "cloud/protocol/channels.h"
#include "core/config.h"

namespace orra::activity {
namespace {

// Sleeps `period`; false when `stop` came first.
bool pause(std::stop_token stop, std::chrono::milliseconds period) {
  // A zero or negative period does not wait; it only reports whether stop was already requested.
  if (period <= std::chrono::milliseconds::zero()) return !stop.stop_requested();
  base::Mutex mu;
  std::condition_variable_any cv;
  base::MutexLock lock(mu);
  // The mutex and condition variable are local and never notified, and the predicate is always
  // false, so wait_for returns false and wakes only on the timeout or on stop; the result is just
  // whether stop has not been requested.
  return !cv.wait_for(lock.native(), stop, period, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void atomicSetter::Set(bool value) {
  base::MutexLock lock(mu_);
  value_ = value;
}

bool atomicSetter::Get() {
  base::MutexLock lock(mu_);
  return value_;
}

// Set does not notify, so a waiter sees a new true value up to one poll later.
bool atomicSetter::Wait(std::stop_token stop, std::chrono::milliseconds poll) {
  while (true) {
    if (Get()) return true;
    if (!pause(stop, poll)) return false;
  }
}

// When f fails, the old value stays and the error is returned. A Set from another thread blocks on
// mu_ until f returns, so it is applied after f's result.
base::Error atomicSetter::Fetch(const std::function<base::Result<bool>()>& f) {
  base::MutexLock lock(mu_);
  base::Result<bool> result = f();
  if (!result) return result.error();
  value_ = *result;
  return {};
}

void ActivityCache::AddToCache(uint64_t id, int level, std::chrono::system_clock::time_point time,
                               std::string actor, std::string event,
                               std::vector<std::string> args) {
  ActivityCtx record{id, level, time, std::move(actor), std::move(event), std::move(args)};
  // Insert failures are only logged; the event is lost but the call does not fail.
  if (base::Error err = db_.InsertActivityCache({record}); err.failed()) {
    ORRA_ERROR(ActivityLog(), "InsertActivityCache: {}", err);
  }
  // Set even after a failed insert, so the uploader still wakes and sends whatever rows exist.
  activity_pending_.Set(true);
}

void ActivityCache::addSystemEvent(std::string_view event, std::vector<std::string> args) {
  AddToCache(0, kLevelInfo, std::chrono::system_clock::now(), std::string(kActorSystem),
             std::string(event), std::move(args));
}

void ActivityCache::AddUserEnabled(std::string_view user) {
  addSystemEvent(kEventUserEnabled, {std::string(user), device_name_});
}

void ActivityCache::AddUserDisabled(std::string_view user) {
  addSystemEvent(kEventUserDisabled, {std::string(user), device_name_});
}

void ActivityCache::AddUserRenamed(std::string_view old_name, std::string_view new_name) {
  addSystemEvent(kEventUserRenamed, {std::string(old_name), std::string(new_name), device_name_});
}

void ActivityCache::AddUserPrivilegeChanged(std::string_view user, std::string_view old_privilege,
                                            std::string_view new_privilege) {
  addSystemEvent(kEventUserPrivilegeChanged, {std::string(user), privilegeLabel(old_privilege),
                                              privilegeLabel(new_privilege), device_name_});
}

void ActivityCache::AddUserSignedOut(std::string_view user) {
  addSystemEvent(kEventUserSignedOut, {std::string(user), device_name_});
}

void ActivityCache::AddAgentApproved() { addSystemEvent(kEventAgentApproved, {device_name_}); }

void ActivityCache::AddAgentUpgraded(std::string_view version) {
  addSystemEvent(kEventAgentUpgraded, {device_name_, std::string(version)});
}

void ActivityCache::UpdateIfAgentUpgraded(std::string_view version) {
  base::Result<std::string> stored = core::GetConfig(core::kConfigAgentVersion);
  // A failed read counts as a different version, so the event is recorded and the version written.
  if (stored && *stored == version) return;
  // When the version cannot be stored, nothing is recorded; the next call with the same version
  // tries again.
  if (base::Error err = core::SetConfig(core::kConfigAgentVersion, version); err.failed()) {
    ORRA_ERROR(ActivityLog(), "utils.SetConfig {}", err);
    return;
  }
  AddAgentUpgraded(version);
}

base::Error Uploader::uploadActivity(const std::vector<ActivityCtx>& records,
                                     const std::vector<uint64_t>& unreadable,
                                     std::stop_token stop) {
  // Unreadable ids start the list, so they are deleted with the batch although they are never
  // sent.
  std::vector<uint64_t> ids = unreadable;
  std::vector<ActivityMessage> messages;
  ids.reserve(ids.size() + records.size());
  messages.reserve(records.size());
  for (const ActivityCtx& record : records) {
    ids.push_back(record.ID);
    // A record that cannot be converted is logged and left out of the messages, but its id is
    // already in ids, so it is deleted with the batch.
    if (std::optional<ActivityMessage> message = ToMessage(record)) {
      messages.push_back(std::move(*message));
    } else {
      ORRA_ERROR(ActivityLog(), "convert to activity message failed: {}", LiteralForm(record));
    }
  }
  base::Result<std::shared_ptr<cloud::Delivery>> delivery =
      conversation_.BufferResponseTracked(cloud::protocol::kChannelLog, messages);
  if (!delivery) {
    ORRA_ERROR(ActivityLog(), "upload activity failed: {}", delivery.error());
    return delivery.error();
  }
  // Queued is not sent: a cycle that ends before the write would drop the batch.
  if ((*delivery)->Wait(stop) != cloud::Delivery::State::kWritten) {
    ORRA_WARN(ActivityLog(), "activity batch of {} records was not sent; kept for the next upload",
              records.size());
    return {};
  }
  // Delete failures are only logged; the upload still returns success.
  if (base::Error err = cache_.db().DeleteActivityCache(ids); err.failed()) {
    ORRA_ERROR(ActivityLog(), "DeleteActivityCache: {}", err);
  }
  return {};
}

void Uploader::RunUploader(std::stop_token stop) {
  ORRA_INFO(ActivityLog(), "[activity upload thread] start");
  while (!stop.stop_requested()) {
    // A false result ends the loop instead of polling the connection again.
    if (!flags_.Wait(core::FlagWebsocketConnected, true, stop, std::chrono::milliseconds(-1))) {
      break;
    }
    if (!cache_.pending().Wait(stop, timing_.pendingPoll)) break;

    vault::db::ActivityCacheList list;
    // Runs under the pending flag's mutex and its result becomes the flag: an empty list clears
    // it, so the next Wait blocks until AddToCache sets it again, and a Set racing with this
    // listing lands after it rather than being lost.
    base::Error fetched = cache_.pending().Fetch([&]() -> base::Result<bool> {
      list = cache_.db().ListActivityCache(kBatchSize);
      // A listing error fails the fetch only when nothing came back; with some rows it is logged
      // below and those rows still go up.
      if (list.rows.empty() && list.unreadable.empty() && list.error.failed()) {
        return base::Fail(list.error);
      }
      return !list.rows.empty() || !list.unreadable.empty();
    });
    if (fetched.failed()) {
      ORRA_ERROR(ActivityLog(), "ListActivityCache: {}", fetched);
      // After a failed listing the loop pauses before trying again instead of retrying at once.
      if (!pause(stop, timing_.pause)) break;
      continue;
    }
    // Rows that could not be read are dropped with the batch; say which failure it was.
    if (list.error.failed()) ORRA_ERROR(ActivityLog(), "ListActivityCache: {}", list.error);
    if (list.rows.empty() && list.unreadable.empty()) continue;

    uploadActivity(list.rows, list.unreadable, stop).IgnoreError();  // logged inside
    if (!pause(stop, timing_.pause)) break;
  }
  ORRA_INFO(ActivityLog(), "[activity upload thread] stop");
}

}  // namespace orra::activity
