#pragma once

// The common wrapper of the three local databases: a connection ("pool"), optionally a
// dedicated connection for every statement, and batches that run in one transaction each.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "log/logger.h"
#include "vault/db/records.h"
#include "vault/db/sqlite.h"

namespace orra::vault::db {

log::Logger& Log();

// "user not found": returned as it is, compared by identity.
const base::Error& ErrUserNotFound();

// random.db and data/verifier.db in the data folder.
base::Result<std::string> GetRandomDbPath();
base::Result<std::string> GetVerifierDbPath();
base::Result<std::string> GetActivityDbPath();
bool isDbPathInMemory(std::string_view path);

// The database file counts as new when it is missing or empty (a crash right after its
// creation leaves it so).
bool isNewDbFile(const std::string& path);
// Creates a new database file owner-only from its first moment, before the engine opens it
// (the engine makes the side files with the main file's mode). An empty leftover and any side
// files of a deleted database are removed first: an old log would be replayed into the new file.
base::Error createDbFile(const std::string& path);
// Removes the write-ahead log and its index of the database at `path`; missing ones are fine.
void removeDbSideFiles(const std::string& path);
// Narrows an existing database file, and the side files it has, to owner-only.
base::Error restrictDbFiles(const std::string& path);

// `cause` reported under a context: "<context>: <cause>", the cause kept for Is().
base::Error WrapUnder(const base::Error& cause, std::string_view context);

// One statement of an ExecSqls batch, with its text parameters bound in order.
struct SqlText {
  std::string sql;
  std::vector<std::string> args;
};

// One transaction held across many statements, each prepared once, with a savepoint per unit
// of work so that a unit can be undone alone. Dropped before Commit, it rolls back.
class txBatch {
 public:
  explicit txBatch(Tx tx) : tx_(std::move(tx)) {}

  // The statement of `sql`, prepared on its first use in this batch.
  base::Result<Stmt*> Prepared(const std::string& sql);
  base::Error Savepoint();
  base::Error Release();
  // Undoes the unit since Savepoint and ends it.
  base::Error RollbackUnit();
  base::Error Commit();

 private:
  base::Error run(const std::string& sql);

  Tx tx_;
  std::map<std::string, std::unique_ptr<Stmt>> stmts_;  // finalized before tx_ ends
};

class baseDb {
 public:
  // Opens a batch on the connection every statement uses; the connection is the batch's
  // until it ends.
  base::Result<std::unique_ptr<txBatch>> BeginBatch();

  using stmt_exec_fn = std::function<base::Error(Tx&)>;

  // Runs fn inside one transaction and commits; fn's failure or a failed commit rolls back.
  base::Error TxExec(const stmt_exec_fn& fn);

  // In one transaction: prepares `sql` once and calls fill(stmt, entry) for each entry in
  // order. The first failure leaves none of the batch written.
  template <typename T, typename Fill>
  base::Error ExecSqlWithArgs(const std::vector<T>& entries, std::string_view sql, Fill&& fill) {
    return TxExec([&](Tx& tx) -> base::Error {
      auto stmt = tx.Prepare(sql);
      if (!stmt)
        return WrapUnder(stmt.error(), fmt::format("failed to prepare statement: '{}'", sql));
      for (const T& entry : entries) {
        if (base::Error e = fill(*stmt, entry); e.failed()) {
          return WrapUnder(
              e, fmt::format("fill statement failed, sql: '{}', entry: {}", sql, EntryForm(entry)));
        }
      }
      return base::Error();
    });
  }

  // In one batch: write(batch, entry) for each entry in order, each statement prepared once.
  // The first failure leaves none of the entries written.
  template <typename T, typename Write>
  base::Error WriteEach(const std::vector<T>& entries, Write&& write) {
    ORRA_ASSIGN_OR_RETURN(std::unique_ptr<txBatch> batch, BeginBatch());
    for (const T& entry : entries) {
      ORRA_RETURN_IF_ERROR(write(*batch, entry), "write failed, entry: {}: {}", EntryForm(entry));
    }
    ORRA_RETURN_IF_ERROR(batch->Commit(), "commit: {}");
    return {};
  }

  // In one transaction: prepares and runs each statement in order.
  base::Error ExecSqls(const std::vector<SqlText>& sqls);

  // The plain file path (never the keyed form).
  std::string path() const;
  bool IsOpen() const;

 protected:
  // The number of rows of `table`, one of this database's own tables (never outside input).
  base::Result<int64_t> CountRows(std::string_view table);

  // The connection every statement uses: conn when useConn is set, else the pool.
  base::Result<std::shared_ptr<Connection>> target() const;
  base::Result<Tx> begin();
  // Exclusive use of the target connection for a query outside a transaction.
  base::Result<Session> session();
  base::Error notInitialized() const REQUIRES_SHARED(mu_);

  // Runs a query on the target connection and calls on_row(stmt) for each row while it
  // returns true. The statement stays prepared on the connection for the next run.
  template <typename RowFn, typename... Args>
  base::Error queryEach(std::string_view sql, RowFn&& on_row, const Args&... args) {
    auto s = session();
    if (!s) return s.error();
    auto stmt = s->PrepareKept(sql);
    if (!stmt) return stmt.error();
    if (base::Error e = stmt->Query(args...); e.failed()) return e;
    for (;;) {
      auto more = stmt->Next();
      if (!more) return more.error();
      if (!*more || !on_row(*stmt)) return base::Error();
    }
  }

  // Records a newly opened handle and the plain path.
  void setHandle(std::shared_ptr<Connection> db, std::string path);
  // Closes and forgets the dedicated connection and the handle.
  void closeHandles();

  base::Mutex init_mu_;           // one opening at a time
  mutable base::SharedMutex mu_;  // guards the four fields below, not the connections' use
  std::shared_ptr<Connection> db_ GUARDED_BY(mu_);
  std::shared_ptr<Connection> conn_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  bool use_conn_ GUARDED_BY(mu_) = false;
};

}  // namespace orra::vault::db
