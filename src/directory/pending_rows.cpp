/*
 * Buffers the verifier and random row changes for a set of users, answers reads from that buffer
 * before the store, and writes the whole buffer out in one pass. Write and Remove record one
 * Change per UserID through at, which also keeps each user's first-change position in order_.
 * GetByUserID and GetRandomUser go through lookup, which checks the pending changes first, then
 * the rows already known from Preload or earlier reads, and only then the store. WriteTo writes
 * nothing when every change equals its known rows. Otherwise it tries a single batch and, if that
 * fails, redoes the work user by user.
 */
#include "directory/pending_rows.h"

#include <algorithm>
#include <functional>

#include "directory/directory_log.h"

namespace orra::directory {

using vault::db::ErrUserNotFound;
using vault::db::RandomDbUserCtx;

// try_emplace leaves an existing Change where it is, so order_ gains a UserID only on that user's
// first change. A later Write or Remove overwrites the Change but keeps its place: Write(u2),
// Write(u1), Remove(u2) leaves order_ as [u2, u1], with u2 now a removal.
PendingRows::Change& PendingRows::at(const std::string& user_id) {
  auto [it, added] = changes_.try_emplace(user_id);
  if (added) order_.push_back(user_id);
  return it->second;
}

const PendingRows::Change* PendingRows::find(const std::string& user_id) const {
  auto it = changes_.find(user_id);
  return it == changes_.end() ? nullptr : &it->second;
}

void PendingRows::Write(const accounts::UserCtx& verifier, const RandomDbUserCtx& random) {
  at(verifier.UserID) = Change{false, verifier, random};
}

void PendingRows::Remove(const accounts::UserCtx& verifier) {
  // The removal keeps the whole verifier row because DeleteVerifier takes a row; the random part
  // stays default, since DeleteRandom needs only the UserID.
  at(verifier.UserID) = Change{true, verifier, {}};
}

// emplace keeps the first row for a UserID. Once preloaded_ is set, lookup treats any UserID
// missing from these maps as not stored and never queries the store for it.
void PendingRows::Preload(const std::vector<accounts::UserCtx>& verifier,
                          const std::vector<RandomDbUserCtx>& random) {
  for (const accounts::UserCtx& row : verifier) verifier_.emplace(row.UserID, row);
  for (const RandomDbUserCtx& row : random) random_.emplace(row.UserID, row);
  preloaded_ = true;
}

template <typename Row>
base::Result<Row> PendingRows::lookup(const std::string& user_id, Row Change::*pending,
                                      std::map<std::string, Row, std::less<>>& known,
                                      const std::function<base::Result<Row>()>& read) {
  // A pending Change answers first. A pending removal reads as not found even while the store
  // still has the row. `pending` picks the verifier or the random half of the Change.
  if (const Change* change = find(user_id)) {
    if (change->remove) return base::Fail(ErrUserNotFound());
    return change->*pending;
  }
  if (auto it = known.find(user_id); it != known.end()) return it->second;
  // After Preload the known maps hold every stored row, so a miss here means the user is not
  // stored.
  if (preloaded_) return base::Fail(ErrUserNotFound());
  base::Result<Row> row = read();
  // Only successful reads are cached; a not-found or failed read goes to the store again on the
  // next call.
  if (row) known.emplace(user_id, *row);
  return row;
}

base::Result<accounts::UserCtx> PendingRows::GetByUserID(UserStore& store,
                                                         const std::string& user_id) {
  return lookup<accounts::UserCtx>(user_id, &Change::verifier, verifier_,
                                   [&] { return store.GetByUserID(user_id); });
}

base::Result<RandomDbUserCtx> PendingRows::GetRandomUser(UserStore& store,
                                                         const std::string& user_id) {
  return lookup<RandomDbUserCtx>(user_id, &Change::random, random_,
                                 [&] { return store.GetRandomUser(user_id); });
}

// Compares only against known rows. A user whose verifier or random row was never read, or was
// read as missing, always counts as changed, and so does every removal.
bool PendingRows::unchanged(const std::string& user_id, const Change& change) const {
  if (change.remove) return false;
  auto verifier = verifier_.find(user_id);
  auto random = random_.find(user_id);
  return verifier != verifier_.end() && random != random_.end() &&
         verifier->second == change.verifier && random->second == change.random;
}

// Logs the success line for each non-removal in first-change order, unchanged users included,
// matching what apply logs per user.
void PendingRows::logInserted() const {
  for (const std::string& user_id : order_) {
    const Change& change = changes_.find(user_id)->second;
    if (!change.remove) {
      ORRA_INFO(HandlerLog(), "Insert '{}' into db done", change.verifier.Username);
    }
  }
}

// With `log`, the user's outcome is logged as the sync logs it.
base::Error PendingRows::apply(UserStore& store, const std::string& user_id, const Change& change,
                               bool log) const {
  // The chain stops at the first failing step and returns its error. A removal deletes the
  // verifier row before the random one. A write inserts the random row before the verifier row. An
  // unchanged user touches the store not at all and returns an ok error.
  base::Error err;
  if (unchanged(user_id, change)) {
    if (log) ORRA_INFO(HandlerLog(), "Insert '{}' into db done", change.verifier.Username);
  } else if (change.remove) {
    if (err = store.DeleteVerifier(change.verifier); err.failed()) {
      if (log) ORRA_ERROR(HandlerLog(), "VerifierDb Delete failed {} {}", user_id, err);
    } else if (err = store.DeleteRandom(user_id); err.failed()) {
      if (log) ORRA_ERROR(HandlerLog(), "RandomDb Delete failed {} {}", user_id, err);
    }
  } else if (err = store.InsertRandom(change.random); err.failed()) {
    if (log) {
      ORRA_ERROR(HandlerLog(), "Failed to InsertUser {}", err);
      ORRA_ERROR(HandlerLog(), "fail to insert into random db ({})", err);
    }
  } else if (err = store.InsertVerifier(change.verifier); err.failed()) {
    if (log) ORRA_ERROR(HandlerLog(), "fail to insert into verifier db ({})", err);
  } else if (log) {
    ORRA_INFO(HandlerLog(), "Insert '{}' into db done", change.verifier.Username);
  }
  return err;
}

// A savepoint per user costs as much as the user's own writes (the engine journals every page
// the user touches), so the changes are first written without them; only when one fails is the
// batch given up and written again user by user.
bool PendingRows::writeAtOnce(UserStore& store) const {
  // A failed BeginBatch skips the loop, and the loop stops at the first failing user. Logging is
  // off here, so nothing is reported for writes that are then rolled back.
  base::Error err = store.BeginBatch();
  for (size_t i = 0; i < order_.size() && err.ok(); ++i) {
    err = apply(store, order_[i], changes_.find(order_[i])->second, false);
  }
  // Commits only when every user's writes succeeded; any failure, including the commit's own,
  // abandons the batch and hands the work to writeEachUser.
  if (err.ok()) err = store.CommitBatch();
  if (err.failed()) {
    store.AbandonBatch();
    ORRA_INFO(HandlerLog(), "user batch given up, writing user by user: {}", err);
    return false;
  }
  logInserted();
  return true;
}

void PendingRows::writeEachUser(UserStore& store) const {
  // A failed BeginBatch is only logged; the users are still written one by one.
  if (base::Error err = store.BeginBatch(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "begin user batch: {}", err);
  }
  for (const std::string& user_id : order_) {
    if (base::Error err = store.BeginUser(); err.failed()) {
      ORRA_ERROR(HandlerLog(), "begin user {}: {}", user_id, err);
      continue;
    }
    // EndUser receives whether this user's writes all succeeded.
    store.EndUser(apply(store, user_id, changes_.find(user_id)->second, true).ok());
  }
  if (base::Error err = store.CommitBatch(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "commit user batch: {}", err);
  }
}

void PendingRows::WriteTo(UserStore& store) const {
  // Every entry in order_ has a Change, so at does not throw here. With order_ empty, all_of
  // returns true, and an empty PendingRows writes nothing and logs nothing.
  const bool nothing_to_write = std::ranges::all_of(
      order_, [&](const std::string& user_id) { return unchanged(user_id, changes_.at(user_id)); });
  if (nothing_to_write) return logInserted();
  if (writeAtOnce(store)) return;
  writeEachUser(store);
}

}  // namespace orra::directory
