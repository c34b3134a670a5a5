#include "directory/pending_rows.h"

#include "directory/directory_log.h"

namespace orra::directory {

using vault::db::ErrUserNotFound;
using vault::db::RandomDbUserCtx;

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
  at(verifier.UserID) = Change{true, verifier, {}};
}

void PendingRows::Preload(const std::vector<accounts::UserCtx>& verifier,
                          const std::vector<RandomDbUserCtx>& random) {
  for (const accounts::UserCtx& row : verifier) verifier_.emplace(row.UserID, row);
  for (const RandomDbUserCtx& row : random) random_.emplace(row.UserID, row);
  preloaded_ = true;
}

base::Result<accounts::UserCtx> PendingRows::GetByUserID(UserStore& store,
                                                         const std::string& user_id) const {
  const Change* change = find(user_id);
  if (change == nullptr && preloaded_) {
    auto it = verifier_.find(user_id);
    if (it == verifier_.end()) return base::Fail(ErrUserNotFound());
    return it->second;
  }
  if (change == nullptr) return store.GetByUserID(user_id);
  if (change->remove) return base::Fail(ErrUserNotFound());
  return change->verifier;
}

base::Result<RandomDbUserCtx> PendingRows::GetRandomUser(UserStore& store,
                                                         const std::string& user_id) const {
  const Change* change = find(user_id);
  if (change == nullptr && preloaded_) {
    auto it = random_.find(user_id);
    if (it == random_.end()) return base::Fail(ErrUserNotFound());
    return it->second;
  }
  if (change == nullptr) return store.GetRandomUser(user_id);
  if (change->remove) return base::Fail(ErrUserNotFound());
  return change->random;
}

// With `log`, the user's outcome is logged as the sync logs it.
base::Error PendingRows::apply(UserStore& store, const std::string& user_id, const Change& change,
                               bool log) const {
  base::Error err;
  if (change.remove) {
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
  base::Error err = store.BeginBatch();
  for (size_t i = 0; i < order_.size() && err.ok(); ++i) {
    err = apply(store, order_[i], changes_.find(order_[i])->second, false);
  }
  if (err.ok()) err = store.CommitBatch();
  if (err.failed()) {
    store.AbandonBatch();
    ORRA_INFO(HandlerLog(), "user batch given up, writing user by user: {}", err);
    return false;
  }
  for (const std::string& user_id : order_) {
    const Change& change = changes_.find(user_id)->second;
    if (!change.remove) {
      ORRA_INFO(HandlerLog(), "Insert '{}' into db done", change.verifier.Username);
    }
  }
  return true;
}

void PendingRows::writeEachUser(UserStore& store) const {
  if (base::Error err = store.BeginBatch(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "begin user batch: {}", err);
  }
  for (const std::string& user_id : order_) {
    if (base::Error err = store.BeginUser(); err.failed()) {
      ORRA_ERROR(HandlerLog(), "begin user {}: {}", user_id, err);
      continue;
    }
    store.EndUser(apply(store, user_id, changes_.find(user_id)->second, true).ok());
  }
  if (base::Error err = store.CommitBatch(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "commit user batch: {}", err);
  }
}

void PendingRows::WriteTo(UserStore& store) const {
  if (order_.empty() || writeAtOnce(store)) return;
  writeEachUser(store);
}

}  // namespace orra::directory
