/*
 * Reads and writes directory users across two databases: the random database, held by reference,
 * and the verifier database, fetched through a factory on each use. Every method works either
 * directly on the databases or, while a batch is open, through that batch's two transactions. A
 * batch runs BeginBatch, then BeginUser and EndUser around each user as savepoints, then
 * CommitBatch or AbandonBatch. Any error opening or ending part of a batch is stored in its
 * Result, so every later in-batch call fails with it.
 */
#include "directory/user_store.h"

#include "directory/directory_log.h"
#include "vault/db/base_db.h"

namespace orra::directory {

using vault::db::RandomDbUserCtx;
using vault::db::VerifierDbUserCtx;

namespace {

// Aggregate initialisation fills fields by position, so this list must follow the field order of
// accounts::UserCtx; ToRow relies on the row type's order the same way.
accounts::UserCtx FromRow(const VerifierDbUserCtx& r) {
  return accounts::UserCtx{r.UserID,      r.Username,  r.DisplayName, r.HashType, r.HashMeta,
                           r.SrpVerifier, r.SrpSalt,   r.UserStatus,  r.UID,      r.GID,
                           r.TOTPKey,     r.Privilege, r.Version};
}

VerifierDbUserCtx ToRow(const accounts::UserCtx& u) {
  return VerifierDbUserCtx{u.UserID,      u.Username,  u.DisplayName, u.HashType, u.HashMeta,
                           u.SrpVerifier, u.SrpSalt,   u.UserStatus,  u.UID,      u.GID,
                           u.TOTPKey,     u.Privilege, u.Version};
}

}  // namespace

struct DbUserStore::Batch {
  std::shared_ptr<vault::db::verifierDb> verifierDb;  // kept while its transaction is open
  // Each holds either an open transaction or the error that prevented or later spoiled it, so
  // in-batch calls report that error rather than falling back to direct access.
  base::Result<std::unique_ptr<vault::db::txBatch>> random;
  base::Result<std::unique_ptr<vault::db::txBatch>> verifier;
};

namespace {

// The batch of one database, or the error that kept it from opening.
base::Result<vault::db::txBatch*> open(base::Result<std::unique_ptr<vault::db::txBatch>>& tx) {
  if (!tx) return base::Fail(tx.error());
  return tx->get();
}

// Runs `step` on both batches, stopping at the first failure.
template <typename Step>
base::Error onBoth(base::Result<std::unique_ptr<vault::db::txBatch>>& a,
                   base::Result<std::unique_ptr<vault::db::txBatch>>& b, Step step) {
  // The random batch is handled first; if it fails, the step never runs on the verifier batch.
  for (auto* tx : {&a, &b}) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * batch, open(*tx));
    ORRA_RETURN_IF_ERROR(step(*batch));
  }
  return {};
}

}  // namespace

DbUserStore::DbUserStore(vault::db::randomDb& random,
                         std::function<std::shared_ptr<vault::db::verifierDb>()> verifier)
    : random_(random), verifier_(std::move(verifier)) {}

DbUserStore::~DbUserStore() = default;

base::Result<std::vector<accounts::UserCtx>> DbUserStore::ListUsers() {
  // The factory is called anew for each direct access, and its handle lives only for this call.
  ORRA_ASSIGN_OR_RETURN(std::vector<VerifierDbUserCtx> rows, verifier_()->ListUsers());
  std::vector<accounts::UserCtx> users;
  users.reserve(rows.size());
  for (const VerifierDbUserCtx& row : rows) users.push_back(FromRow(row));
  return users;
}

base::Result<std::vector<RandomDbUserCtx>> DbUserStore::ListRandomUsers() {
  return random_.ListUsers();
}

base::Result<accounts::UserCtx> DbUserStore::GetByUserID(const std::string& user_id) {
  // Inside a batch the read goes through the verifier transaction, so it sees this batch's
  // uncommitted writes.
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->verifier));
    ORRA_ASSIGN_OR_RETURN(VerifierDbUserCtx row,
                          vault::db::verifierDb::GetByUserIDIn(*tx, user_id));
    return FromRow(row);
  }
  ORRA_ASSIGN_OR_RETURN(VerifierDbUserCtx row, verifier_()->GetByUserID(user_id));
  return FromRow(row);
}

base::Error DbUserStore::InsertVerifier(const accounts::UserCtx& user) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->verifier));
    return vault::db::verifierDb::InsertIn(*tx, ToRow(user));
  }
  return verifier_()->Insert({ToRow(user)});
}

base::Error DbUserStore::DeleteVerifier(const accounts::UserCtx& user) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->verifier));
    return vault::db::verifierDb::DeleteIn(*tx, user.UserID);
  }
  // Outside a batch the delete takes the whole row; inside a batch only UserID is passed.
  return verifier_()->Delete({ToRow(user)});
}

base::Result<RandomDbUserCtx> DbUserStore::GetRandomUser(const std::string& user_id) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->random));
    return vault::db::randomDb::GetUserIn(*tx, user_id);
  }
  return random_.GetUser(user_id, "");
}

base::Error DbUserStore::InsertRandom(const RandomDbUserCtx& row) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->random));
    return vault::db::randomDb::InsertUserIn(*tx, row);
  }
  return random_.InsertUser({row});
}

base::Error DbUserStore::DeleteRandom(const std::string& user_id) {
  if (batch_) {
    ORRA_ASSIGN_OR_RETURN(vault::db::txBatch * tx, open(batch_->random));
    return vault::db::randomDb::DeleteUserIn(*tx, user_id);
  }
  return random_.DeleteUser(user_id);
}

base::Error DbUserStore::BeginBatch() {
  // Replacing an open batch drops it without commit, so its transactions roll back.
  batch_ = std::make_unique<Batch>();
  batch_->verifierDb = verifier_();
  batch_->random = random_.BeginBatch();
  batch_->verifier = batch_->verifierDb->BeginBatch();
  // Both transactions are begun before either error is checked; a failed one stays stored, so
  // later calls in the batch fail on it. When both fail, only the random database's error is
  // returned.
  if (!batch_->random) return batch_->random.error();
  if (!batch_->verifier) return batch_->verifier.error();
  return {};
}

base::Error DbUserStore::BeginUser() {
  // With no batch open there is nothing to mark, so this succeeds.
  if (!batch_) return {};
  return onBoth(batch_->random, batch_->verifier,
                [](vault::db::txBatch& tx) { return tx.Savepoint(); });
}

void DbUserStore::EndUser(bool keep) {
  if (!batch_) return;
  base::Error err = onBoth(batch_->random, batch_->verifier, [keep](vault::db::txBatch& tx) {
    // Keeping releases the savepoint into the enclosing transaction; otherwise only this user's
    // changes are undone.
    return keep ? tx.Release() : tx.RollbackUnit();
  });
  // A unit that cannot be ended leaves the transaction in doubt: give the whole batch up.
  if (err.failed()) {
    ORRA_ERROR(HandlerLog(), "end of user batch unit: {}", err);
    batch_->random = base::Fail(err);
    // Storing the error in both makes every later in-batch call, and CommitBatch, fail with it.
    batch_->verifier = base::Fail(err);
  }
}

base::Error DbUserStore::CommitBatch() {
  if (!batch_) return {};
  // batch_ is cleared first, so after any commit result the store is back to direct access, and an
  // uncommitted transaction rolls back when the local batch is destroyed.
  std::unique_ptr<Batch> batch = std::move(batch_);
  return onBoth(batch->random, batch->verifier, [](vault::db::txBatch& tx) { return tx.Commit(); });
}

// The transactions roll back as their batches end.
void DbUserStore::AbandonBatch() { batch_.reset(); }

}  // namespace orra::directory
