#pragma once

// random.db: the mirrored directory users (table `user`) and the key rows (table `random`)
// that another component of the product writes. Opened without a key.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/db/base_db.h"

namespace orra::vault::db {

// The `type` of a row of table `random`.
enum EncType : int {
  EncTypeMaster = 1,  // the device's r key sealed with the master key
};

// The schema of random.db, one batch.
extern const std::string_view kRandomDbSchema;

class randomDb : public baseDb {
 public:
  // Opens random.db in the data folder ("failed to init randomeDb (%w)"); a second call
  // does nothing.
  base::Error Init();
  base::Error InitWithPath(const std::string& path);

  // Inserts or replaces each user; a stored user's last_login stays.
  base::Error InsertUser(const std::vector<RandomDbUserCtx>& users);
  // Deletes the user's rows of `user` and `random`, in one batch.
  base::Error DeleteUser(const std::string& user_id);
  // Empties `user` and `random`.
  base::Error DeleteAllUsers();
  // By id when given, else by name (any letter case). ErrUserNotFound when there is no row.
  base::Result<RandomDbUserCtx> GetUser(const std::string& user_id, const std::string& username);
  base::Result<std::vector<RandomDbUserCtx>> ListUsers();

  // InsertUser, DeleteUser and GetUser by id, inside a batch of this database.
  static base::Error InsertUserIn(txBatch& batch, const RandomDbUserCtx& user);
  static base::Error DeleteUserIn(txBatch& batch, const std::string& user_id);
  static base::Result<RandomDbUserCtx> GetUserIn(txBatch& batch, const std::string& user_id);

  // The value of the r key row (type 1).
  base::Result<std::string> RandomKeyByMaster();
  // The value of the key row of the user whose name or full name is `name`.
  base::Result<std::string> RandomKeyByUser(const std::string& name);

 private:
  template <typename... Args>
  base::Result<std::string> keyLookup(const std::string& sql, const Args&... args);
};

}  // namespace orra::vault::db
