#pragma once

// The user rows of the verifier and random-key databases, as the sync engine reads and writes
// them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "base/error.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"

namespace orra::directory {

// The user rows of the verifier and random-key databases. One cloud answer is applied as one
// batch: BeginBatch opens a transaction on each database, every user's writes run between
// BeginUser and EndUser (which keeps them, or undoes that user's writes alone), and
// CommitBatch makes the batch durable. Outside a batch every write stands on its own.
class UserStore {
 public:
  virtual ~UserStore() = default;

  virtual base::Result<std::vector<accounts::UserCtx>> ListUsers() = 0;
  virtual base::Result<std::vector<vault::db::RandomDbUserCtx>> ListRandomUsers() = 0;
  // ErrUserNotFound when the verifier database has no row of the id.
  virtual base::Result<accounts::UserCtx> GetByUserID(const std::string& user_id) = 0;
  // Replaces the row of the same UserID.
  virtual base::Error InsertVerifier(const accounts::UserCtx& user) = 0;
  virtual base::Error DeleteVerifier(const accounts::UserCtx& user) = 0;
  // ErrUserNotFound when the random-key database has no row of the id.
  virtual base::Result<vault::db::RandomDbUserCtx> GetRandomUser(const std::string& user_id) = 0;
  // Replaces the user's row, keeping a stored last sign-in time.
  virtual base::Error InsertRandom(const vault::db::RandomDbUserCtx& row) = 0;
  virtual base::Error DeleteRandom(const std::string& user_id) = 0;

  virtual base::Error BeginBatch() { return {}; }
  virtual base::Error BeginUser() { return {}; }
  virtual void EndUser(bool keep) { (void)keep; }
  virtual base::Error CommitBatch() { return {}; }
  // Drops the open batch and every write made in it.
  virtual void AbandonBatch() {}
};

// The rows of random.db and data/verifier.db. The verifier instance is looked up at each use,
// since destroying the verifier database replaces it.
class DbUserStore : public UserStore {
 public:
  DbUserStore(vault::db::randomDb& random,
              std::function<std::shared_ptr<vault::db::verifierDb>()> verifier);
  ~DbUserStore() override;

  base::Result<std::vector<accounts::UserCtx>> ListUsers() override;
  base::Result<std::vector<vault::db::RandomDbUserCtx>> ListRandomUsers() override;
  base::Result<accounts::UserCtx> GetByUserID(const std::string& user_id) override;
  base::Error InsertVerifier(const accounts::UserCtx& user) override;
  base::Error DeleteVerifier(const accounts::UserCtx& user) override;
  base::Result<vault::db::RandomDbUserCtx> GetRandomUser(const std::string& user_id) override;
  base::Error InsertRandom(const vault::db::RandomDbUserCtx& row) override;
  base::Error DeleteRandom(const std::string& user_id) override;

  base::Error BeginBatch() override;
  base::Error BeginUser() override;
  void EndUser(bool keep) override;
  base::Error CommitBatch() override;
  void AbandonBatch() override;

 private:
  struct Batch;

  vault::db::randomDb& random_;
  const std::function<std::shared_ptr<vault::db::verifierDb>()> verifier_;
  std::unique_ptr<Batch> batch_;
};

}  // namespace orra::directory
