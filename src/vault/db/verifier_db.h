#pragma once

// data/verifier.db: the SRP verifier records, keyed with the r key (file_protection
// "agent", the default) or protected by the file system ("system"). Every statement runs on
// one dedicated connection.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "vault/db/base_db.h"
#include "vault/protector.h"

namespace orra::vault::db {

extern const std::string_view kVerifierDbSchema;
inline constexpr std::string_view kUserTableName = "user_table";

class verifierDb : public baseDb {
 public:
  // Opens data/verifier.db keyed with the r key in `key` ("failed to init verifierDb (%w)").
  base::Error Init(Protector& key);
  // Opens anew. A new file gets the service account's access (and, for "system", the file
  // system's encryption for it) before it is opened for use.
  base::Error InitWithPath(Protector& key, const std::string& path);

  base::Error Insert(const std::vector<VerifierDbUserCtx>& users);
  base::Error Delete(const std::vector<VerifierDbUserCtx>& users);
  base::Result<int64_t> CountUsers() { return CountRows(kUserTableName); }
  // Empties user_table outside any transaction.
  base::Error DeleteAll();
  // All users when user_id is empty, else the rows of that id.
  base::Result<std::vector<VerifierDbUserCtx>> Get(const std::string& user_id);
  // ErrUserNotFound unless exactly one row has the id.
  base::Result<VerifierDbUserCtx> GetByUserID(const std::string& user_id);
  base::Result<std::vector<VerifierDbUserCtx>> ListUsers() { return Get(""); }

  // Insert, Delete and GetByUserID inside a batch of this database.
  static base::Error InsertIn(txBatch& batch, const VerifierDbUserCtx& user);
  static base::Error DeleteIn(txBatch& batch, const std::string& user_id);
  static base::Result<VerifierDbUserCtx> GetByUserIDIn(txBatch& batch, const std::string& user_id);

 private:
  friend class VerifierDbSlot;
  base::Error initLocked(Protector& key);
  base::Error initWithPathLocked(Protector& key, const std::string& path);
  base::Error openAndPrepare(Protector& key, const std::string& path, bool in_memory, bool is_new);
};

// The agent's verifier database: one instance at a time, replaced when it is destroyed.
// Openings and destructions (Init, Destroy, and an instance's Init and InitWithPath) run one at
// a time, in turn.
class VerifierDbSlot {
 public:
  // The instance, created empty when there is none. Holders of an instance that Destroy
  // discards keep a valid object whose operations fail as not initialized.
  std::shared_ptr<verifierDb> Current();
  // Init of the instance (created when there is none), taken and opened in one step so that a
  // destroy cannot slip in between and leave the opening to a discarded instance.
  base::Error Init(Protector& key);
  // Closes the instance and deletes data/verifier.db; on success the instance is discarded and
  // the next Current() gives a new, empty one.
  base::Error Destroy();

 private:
  base::Mutex mu_;
  std::shared_ptr<verifierDb> instance_ GUARDED_BY(mu_);
};

// path + "?_key=" + the lowercase hexadecimal r key, built directly in locked memory.
base::Result<std::unique_ptr<Protector>> createProtectedDbPath(Protector& key,
                                                               const std::string& path);

}  // namespace orra::vault::db
