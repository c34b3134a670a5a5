#pragma once

// A thin layer over SQLCipher's C API: one connection guarded by a mutex (the "pool" of a
// database), statements, transactions, and errors that remember the engine's system errno.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orra::vault::db {

// "sql: no rows in result set": a single-row query found nothing.
const base::Error& ErrNoRows();

// True when `err` came from the database engine; gives the operating-system error number the
// engine recorded for it (0 when none).
std::optional<int> EngineSystemErrno(const base::Error& err);

// A BLOB value to bind (a std::string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// Statements a connection keeps prepared, by SQL text: a query run again and again (a sign-in
// reads its user's rows each time) would otherwise spend most of its time compiling its SQL.
// A statement leaves the map while a Stmt uses it and goes back, reset, when that Stmt ends.
using KeptStatements = std::map<std::string, sqlite3_stmt*, std::less<>>;

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // A kept statement, returned to `home` when this ends.
  Stmt(sqlite3* db, KeptStatements::node_type kept, KeptStatements* home)
      : db_(db), stmt_(kept.mapped()), kept_(std::move(kept)), home_(home) {}
  Stmt(Stmt&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        kept_(std::move(other.kept_)),
        home_(std::exchange(other.home_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to ?1..?n in order and runs the statement to its end.
  template <typename... Args>
  base::Error Exec(const Args&... args) {
    if (base::Error e = Query(args...); e.failed()) return e;
    return StepToEnd();
  }

  // Binds the arguments for a query; then Next() walks the rows.
  template <typename... Args>
  base::Error Query(const Args&... args) {
    if (base::Error e = Reset(); e.failed()) return e;
    int i = 0;
    base::Error err;
    ((err = err.failed() ? err : BindOne(++i, args)), ...);
    return err;
  }

  // Binds text arguments in order and runs the statement to its end.
  base::Error ExecTexts(const std::vector<std::string>& args);

  // True while a row is available.
  base::Result<bool> Next();

  std::string Text(int col) const;
  int64_t Int64(int col) const;

  base::Error Reset();
  base::Error BindOne(int i, std::string_view v);
  base::Error BindOne(int i, const std::string& v) { return BindOne(i, std::string_view(v)); }
  base::Error BindOne(int i, const char* v) { return BindOne(i, std::string_view(v)); }
  base::Error BindOne(int i, int64_t v);
  base::Error BindOne(int i, int v) { return BindOne(i, static_cast<int64_t>(v)); }
  base::Error BindOne(int i, bool v) { return BindOne(i, static_cast<int64_t>(v ? 1 : 0)); }
  base::Error BindOne(int i, uint64_t v) { return BindOne(i, static_cast<int64_t>(v)); }
  base::Error BindOne(int i, Blob v);

 private:
  friend class Session;  // takes a fresh statement into the kept ones
  base::Error StepToEnd();

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  KeptStatements::node_type kept_;
  KeptStatements* home_ = nullptr;
};

// Exclusive use of a connection while it lives (the connection's mutex is held).
class Session {
 public:
  Session(std::unique_lock<std::mutex> lock, sqlite3* db, KeptStatements* kept)
      : lock_(std::move(lock)), db_(db), kept_(kept) {}
  Session(Session&&) = default;

  base::Result<Stmt> Prepare(std::string_view sql);
  // The connection's kept statement of `sql` (prepared on its first use). The Stmt must end
  // before this session does.
  base::Result<Stmt> PrepareKept(std::string_view sql);
  // Runs SQL text that may hold several statements, without arguments.
  base::Error ExecScript(const std::string& sql);

 protected:
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_;
  KeptStatements* kept_;
};

// A deferred transaction; rolled back when dropped before Commit.
class Tx : public Session {
 public:
  explicit Tx(Session session) : Session(std::move(session)) {}
  // Only the Session part of `other` is moved from; its done_ is still this class's to read.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  Tx(Tx&& other) noexcept : Session(std::move(other)), done_(std::exchange(other.done_, true)) {}
  ~Tx();

  base::Error Commit();
  base::Error Rollback();

 private:
  bool done_ = false;
};

// One open database connection. Every use holds its mutex, so a transaction owns the
// connection until it ends and statements of different threads never interleave.
class Connection {
 public:
  // Opens (creating when missing) the connection text: a path, ":memory:", a "file:" URI, or a
  // path followed by "?_key=" and a passphrase. The passphrase is handed to the engine's key
  // function right after opening, from the caller's memory, before any statement.
  static base::Result<std::shared_ptr<Connection>> Open(std::string_view connection_text);
  ~Connection();

  // A session, or "sql: database is closed" once Close ran.
  base::Result<Session> Lock();
  base::Result<Tx> Begin();
  base::Error Close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Not annotated: the lock moves into the Session that Lock hands out, which the analysis
  // cannot follow.
  std::mutex mu_;
  sqlite3* db_;
  KeptStatements kept_;  // used under mu_, through the session that holds it
};

}  // namespace orra::vault::db
