#pragma once

// The user rows one cloud answer will write, kept in memory while the answer's account work
// runs: reads see them before the databases do, and WriteTo puts them in one transaction per
// database. Rows that would be written exactly as they were read are left alone, so an answer
// that changes nothing (most sign-ins) writes nothing.

#include <functional>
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

  // The rows of both databases as they are before the answer, read in one query each, so the
  // per-user reads that follow need no query of their own.
  void Preload(const std::vector<accounts::UserCtx>& verifier,
               const std::vector<vault::db::RandomDbUserCtx>& random);

  // The pending row, else the preloaded or the store's (kept for the comparison at WriteTo);
  // ErrUserNotFound when a removal is pending.
  base::Result<accounts::UserCtx> GetByUserID(UserStore& store, const std::string& user_id);
  base::Result<vault::db::RandomDbUserCtx> GetRandomUser(UserStore& store,
                                                         const std::string& user_id);

  // Every pending change, in the order of their users' first change, in one transaction per
  // database; a user whose writes fail keeps its old rows and the others go on. Logs each
  // failure.
  void WriteTo(UserStore& store) const;

 private:
  struct Change {
    bool remove = false;
    accounts::UserCtx verifier;
    vault::db::RandomDbUserCtx random;
  };
  const Change* find(const std::string& user_id) const;
  // The pending row, else the known one, else the one `read` gives (which becomes known).
  template <typename Row>
  base::Result<Row> lookup(const std::string& user_id, Row Change::*pending,
                           std::map<std::string, Row, std::less<>>& known,
                           const std::function<base::Result<Row>()>& read);
  Change& at(const std::string& user_id);
  // A write of both rows exactly as they were read.
  bool unchanged(const std::string& user_id, const Change& change) const;
  void logInserted() const;
  base::Error apply(UserStore& store, const std::string& user_id, const Change& change,
                    bool log) const;
  // True when every change was written and committed in one batch without savepoints.
  bool writeAtOnce(UserStore& store) const;
  // A savepoint per user: a user whose writes fail keeps its old rows.
  void writeEachUser(UserStore& store) const;

  // Preloaded: every stored row, and a missing one is not stored. Otherwise the rows read so far.
  bool preloaded_ = false;
  std::map<std::string, accounts::UserCtx, std::less<>> verifier_;
  std::map<std::string, vault::db::RandomDbUserCtx, std::less<>> random_;
  std::vector<std::string> order_;
  std::map<std::string, Change, std::less<>> changes_;
};

}  // namespace orra::directory
