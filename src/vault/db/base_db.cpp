/*
 * Shared plumbing for the local databases. It resolves their paths in the data folder and prepares
 * the database files and their permissions before the engine opens them. baseDb resolves the
 * target connection under mu_ and builds transactions, sessions, row counts and statement batches
 * on it. txBatch keeps one prepared statement per SQL text for the life of one transaction.
 */
#include "vault/db/base_db.h"

#include <cerrno>
#include <mutex>

#include "core/files.h"
#include "platform/file_system.h"

namespace orra::vault::db {

log::Logger& Log() {
  static log::Logger& l = log::New("lib_db");
  return l;
}

const base::Error& ErrUserNotFound() {
  static const base::Error err = base::Error::New("user not found");
  return err;
}

base::Result<std::string> GetRandomDbPath() { return core::GetDataFolder("random.db"); }
base::Result<std::string> GetVerifierDbPath() { return core::GetDataFolder("data/verifier.db"); }
base::Result<std::string> GetActivityDbPath() { return core::GetDataFolder("activity.db"); }

// Any path containing ":memory:" counts as in memory, not only the exact name; activity_db skips
// file creation and mode changes for such paths.
bool isDbPathInMemory(std::string_view path) {
  return path.find(":memory:") != std::string_view::npos;
}

namespace {
constexpr const char* kSideFiles[] = {"-wal", "-shm"};
}  // namespace

// A failed status lookup counts as new, just like a zero-size file.
bool isNewDbFile(const std::string& path) {
  auto status = platform::GetFileStatus(path);
  return !status || status->size == 0;
}

void removeDbSideFiles(const std::string& path) {
  for (const char* suffix : kSideFiles) platform::RemoveFile(path + suffix).IgnoreError();
}

base::Error createDbFile(const std::string& path) {
  // A file that is already missing (ENOENT) is fine; any other removal failure stops before
  // anything is created.
  if (base::Error err = platform::RemoveFile(path); err.failed() && err.Code() != ENOENT) {
    return err;
  }
  removeDbSideFiles(path);
  // The file is created with mode 0600, so it is owner-only before the engine first writes to it.
  ORRA_ASSIGN_OR_RETURN(platform::ScopedFd fd, platform::CreateNew(path, 0600));
  return fd.Close(path);
}

base::Error restrictDbFiles(const std::string& path) {
  ORRA_RETURN_IF_ERROR(platform::SetMode(path, 0600));
  for (const char* suffix : kSideFiles) {
    const std::string side = path + suffix;
    // Side files may not exist yet, so ENOENT is skipped, while a failure on the main file returns
    // at once.
    if (base::Error err = platform::SetMode(side, 0600); err.failed() && err.Code() != ENOENT) {
      return err;
    }
  }
  return {};
}

base::Error WrapUnder(const base::Error& cause, std::string_view context) {
  return base::Wrapf(cause, "{}: {}", context, cause);
}

base::Error baseDb::notInitialized() const {
  return base::Errorf("DB '{}' hasn't been initialized", path_);
}

base::Result<std::shared_ptr<Connection>> baseDb::target() const {
  base::ReaderLock lock(mu_);
  // Dedicated mode without a dedicated connection reports the same error as an unopened pool. The
  // returned shared_ptr keeps the connection alive after the lock is released.
  if (db_ == nullptr || (use_conn_ && conn_ == nullptr)) return base::Fail(notInitialized());
  return use_conn_ ? conn_ : db_;
}

base::Result<Stmt*> txBatch::Prepared(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second.get();
  auto stmt = tx_.Prepare(sql);
  if (!stmt) return base::Fail(stmt.error());
  auto owned = std::make_unique<Stmt>(std::move(*stmt));
  Stmt* raw = owned.get();
  stmts_.emplace(sql, std::move(owned));
  return raw;
}

base::Error txBatch::run(const std::string& sql) {
  ORRA_ASSIGN_OR_RETURN(Stmt * stmt, Prepared(sql));
  return stmt->Exec();
}

// Every unit uses the same savepoint name, so each Savepoint must be matched by its own Release or
// RollbackUnit before the next unit starts.
base::Error txBatch::Savepoint() { return run("SAVEPOINT unit"); }
base::Error txBatch::Release() { return run("RELEASE unit"); }

base::Error txBatch::RollbackUnit() {
  // ROLLBACK TO undoes the unit but leaves the savepoint open, so Release follows to end it.
  ORRA_RETURN_IF_ERROR(run("ROLLBACK TO unit"));
  return Release();
}

base::Error txBatch::Commit() {
  // Open statements would keep the transaction from ending.
  stmts_.clear();
  return tx_.Commit();
}

base::Result<std::unique_ptr<txBatch>> baseDb::BeginBatch() {
  ORRA_ASSIGN_OR_RETURN(Tx tx, begin());
  return std::make_unique<txBatch>(std::move(tx));
}

base::Result<Tx> baseDb::begin() {
  auto c = target();
  if (!c) return base::Fail(c.error());
  return (*c)->Begin();
}

base::Result<Session> baseDb::session() {
  auto c = target();
  if (!c) return base::Fail(c.error());
  return (*c)->Lock();
}

base::Error baseDb::TxExec(const stmt_exec_fn& fn) {
  // Checked first, so a database that is not open reports its plain error rather than one under
  // "begin transaction".
  if (auto c = target(); !c) return c.error();
  auto tx = begin();
  if (!tx) return WrapUnder(tx.error(), "begin transaction");
  auto rollback = [&] {
    if (base::Error e = tx->Rollback(); e.failed()) ORRA_ERROR(Log(), "rollback ({})", e);
  };
  // A rollback failure is only logged, and fn's own error is what the caller receives.
  if (base::Error e = fn(*tx); e.failed()) {
    rollback();
    return e;
  }
  if (base::Error e = tx->Commit(); e.failed()) {
    rollback();
    return WrapUnder(e, "commit");
  }
  return {};
}

base::Error baseDb::ExecSqls(const std::vector<SqlText>& sqls) {
  return TxExec([&](Tx& tx) -> base::Error {
    for (const SqlText& s : sqls) {
      auto stmt = tx.Prepare(s.sql);
      if (!stmt) {
        return base::Wrapf(stmt.error(), "failed to prepare statement: '{}' ({})", s.sql,
                           stmt.error());
      }
      if (base::Error err = stmt->ExecTexts(s.args); err.failed())
        return base::Wrapf(err, "stmt.Exec ({}), sql: '{}'", err, s.sql);
    }
    return base::Error();
  });
}

std::string baseDb::path() const {
  base::ReaderLock lock(mu_);
  return path_;
}

base::Result<int64_t> baseDb::CountRows(std::string_view table) {
  int64_t count = 0;
  ORRA_RETURN_IF_ERROR(queryEach(fmt::format("SELECT count(*) FROM {}", table), [&](const Stmt& s) {
    count = s.Int64(0);
    // count(*) always returns one row, so reading stops after it; an empty table yields 0.
    return false;
  }));
  return count;
}

bool baseDb::IsOpen() const {
  base::ReaderLock lock(mu_);
  return db_ != nullptr;
}

void baseDb::setHandle(std::shared_ptr<Connection> db, std::string path) {
  base::WriterLock lock(mu_);
  db_ = std::move(db);
  path_ = std::move(path);
}

void baseDb::closeHandles() {
  base::WriterLock lock(mu_);
  // Close errors are dropped. With db_ cleared as well, target() reports not initialized until
  // setHandle runs again.
  if (conn_ != nullptr) conn_->Close().IgnoreError();
  conn_ = nullptr;
  use_conn_ = false;
  if (db_ != nullptr) db_->Close().IgnoreError();
  db_ = nullptr;
}

}  // namespace orra::vault::db
