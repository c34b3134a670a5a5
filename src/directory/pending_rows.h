#pragma once

// The user rows one cloud answer will write, kept in memory while the answer's account work
// runs: reads see them before the databases do, and WriteTo puts them in one transaction per
// database.

#include <map>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "base/error.h"
#include "directory/user_store.h"

namespace orra::directory {

class PendingRows {
 public:
  // The user's rows, replacing whatever is pending for the same UserID.
  void Write(const accounts::UserCtx& verifier, const vault::db::RandomDbUserCtx& random);
  // Deletes the user's rows in both databases.
  void Remove(const accounts::UserCtx& verifier);

  // The pending row, else the store's; ErrUserNotFound when a removal is pending.
  base::Result<accounts::UserCtx> GetByUserID(UserStore& store, const std::string& user_id) const;
  base::Result<vault::db::RandomDbUserCtx> GetRandomUser(UserStore& store,
                                                         const std::string& user_id) const;

  // Every pending change, in the order of their users' first change, one savepoint per user
  // (a user whose writes fail keeps its old rows, the others go on); logs each failure.
  void WriteTo(UserStore& store) const;

 private:
  struct Change {
    bool remove = false;
    accounts::UserCtx verifier;
    vault::db::RandomDbUserCtx random;
  };
  const Change* find(const std::string& user_id) const;
  Change& at(const std::string& user_id);

  std::vector<std::string> order_;
  std::map<std::string, Change, std::less<>> changes_;
};

}  // namespace orra::directory
