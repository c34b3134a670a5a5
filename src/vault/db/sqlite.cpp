#include "vault/db/sqlite.h"

#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <mutex>

#include "base/mutex.h"

namespace orra::vault::db {

namespace {

// Every engine error wraps the sentinel of its system errno, and each of those wraps this
// one; the texts of both stay out of the error's own text.
const base::Error& ErrEngine() {
  static const base::Error err = base::Error::New("database engine error");
  return err;
}

base::Mutex& ErrnoSentinelsMu() {
  static base::Mutex mu;
  return mu;
}
std::map<int, base::Error>& ErrnoSentinels() REQUIRES(ErrnoSentinelsMu()) {
  static auto* m = new std::map<int, base::Error>;
  return *m;
}

const base::Error& ErrnoSentinel(int sys_errno) {
  base::MutexLock lock(ErrnoSentinelsMu());
  auto [it, added] = ErrnoSentinels().try_emplace(sys_errno);
  if (added) it->second = base::Error::Wrap(ErrEngine(), fmt::format("system errno {}", sys_errno));
  return it->second;
}

// The engine's message for the last failure on `db` (or for `rc` when there is no handle),
// followed by the system error it recorded, like "disk I/O error: Permission denied".
base::Error EngineError(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int sys_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (sys_errno != 0) text += fmt::format(": {}", std::strerror(sys_errno));
  return base::Error::Wrap(ErrnoSentinel(sys_errno), std::move(text));
}

// Write-ahead logging with normal sync: a commit appends to the log without waiting for the
// disk, and a power cut can lose only the last commits, never corrupt the file. The
// directory re-syncs users and the activity cache tolerates a lost tail.
constexpr const char* kConnectionPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
constexpr int kBusyTimeoutMs = 5000;

// The cipher settings the keyed files are written with, said on every open: SQLCipher 3's
// defaults (Debian 12's library). A newer SQLCipher has other defaults (4096-byte pages,
// 256,000 iterations, SHA-512) and would take these files for damaged ones after a distribution
// upgrade. SQLCipher 3 ignores the two algorithm settings, which it does not know and whose
// values are its own.
constexpr const char* kCipherPragmas =
    "PRAGMA cipher_page_size = 1024; PRAGMA kdf_iter = 64000; PRAGMA cipher_use_hmac = ON; "
    "PRAGMA cipher_hmac_algorithm = HMAC_SHA1; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA1;";

// Each connection would otherwise carve a 100-page cache up front and touch all of it; the
// agent's databases are small and mostly idle, so pages are taken as they are needed.
void ConfigureEngineOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

}  // namespace

const base::Error& ErrNoRows() {
  static const base::Error err = base::Error::New("sql: no rows in result set");
  return err;
}

std::optional<int> EngineSystemErrno(const base::Error& err) {
  if (!err.Is(ErrEngine())) return std::nullopt;
  base::MutexLock lock(ErrnoSentinelsMu());
  for (const auto& [sys_errno, sentinel] : ErrnoSentinels()) {
    if (err.Is(sentinel)) return sys_errno;
  }
  return 0;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (home_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends the read the statement may still hold open; the bound values go too.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  home_->insert(std::move(kept_));
}

base::Error Stmt::Reset() {
  sqlite3_reset(stmt_);
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) return EngineError(db_, SQLITE_ERROR);
  return {};
}

base::Error Stmt::BindOne(int i, std::string_view v) {
  const int rc =
      sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? base::Error() : EngineError(db_, rc);
}

base::Error Stmt::BindOne(int i, int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, i, v);
  return rc == SQLITE_OK ? base::Error() : EngineError(db_, rc);
}

base::Error Stmt::BindOne(int i, Blob v) {
  const int rc = sqlite3_bind_blob(stmt_, i, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                   SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? base::Error() : EngineError(db_, rc);
}

base::Error Stmt::StepToEnd() {
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    base::Error err = EngineError(db_, rc);
    sqlite3_reset(stmt_);
    return err;
  }
  sqlite3_reset(stmt_);
  return {};
}

base::Error Stmt::ExecTexts(const std::vector<std::string>& args) {
  if (base::Error e = Reset(); e.failed()) return e;
  for (size_t i = 0; i < args.size(); ++i) {
    if (base::Error e = BindOne(static_cast<int>(i + 1), args[i]); e.failed()) return e;
  }
  return StepToEnd();
}

base::Result<bool> Stmt::Next() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(EngineError(db_, rc));
}

std::string Stmt::Text(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                      : std::string();
}

int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

base::Result<Stmt> Session::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return base::Fail(EngineError(db_, rc));
  }
  if (stmt == nullptr) return base::Fail(base::Error::New("empty statement"));
  return Stmt(db_, stmt);
}

base::Result<Stmt> Session::PrepareKept(std::string_view sql) {
  KeptStatements::node_type kept;
  if (auto it = kept_->find(sql); it != kept_->end()) kept = kept_->extract(it);
  if (kept.empty()) {
    ORRA_ASSIGN_OR_RETURN(Stmt fresh, Prepare(sql));
    KeptStatements one;
    one.emplace(std::string(sql), std::exchange(fresh.stmt_, nullptr));
    kept = one.extract(one.begin());
  }
  return Stmt(db_, std::move(kept), kept_);
}

base::Error Session::ExecScript(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? base::Error() : EngineError(db_, rc);
}

Tx::~Tx() {
  if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

base::Error Tx::Commit() {
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return EngineError(db_, rc);
  done_ = true;
  return {};
}

base::Error Tx::Rollback() {
  done_ = true;
  // A failed COMMIT may already have ended the transaction.
  if (sqlite3_get_autocommit(db_)) return {};
  const int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? base::Error() : EngineError(db_, rc);
}

base::Result<std::shared_ptr<Connection>> Connection::Open(std::string_view connection_text) {
  constexpr std::string_view kKeyMarker = "?_key=";
  std::string_view path = connection_text;
  std::string_view passphrase;
  if (const size_t at = connection_text.find(kKeyMarker); at != std::string_view::npos) {
    path = connection_text.substr(0, at);
    passphrase = connection_text.substr(at + kKeyMarker.size());
  }
  ConfigureEngineOnce();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      std::string(path).c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  auto fail = [&](int code) {
    base::Error err = EngineError(db, code);
    sqlite3_close_v2(db);
    return base::Fail(err);
  };
  if (rc != SQLITE_OK) return fail(rc);
  // The engine copies the passphrase into its own memory; it is never part of SQL text here.
  if (!passphrase.empty() &&
      ((rc = sqlite3_key(db, passphrase.data(), static_cast<int>(passphrase.size()))) !=
           SQLITE_OK ||
       (rc = sqlite3_exec(db, kCipherPragmas, nullptr, nullptr, nullptr)) != SQLITE_OK)) {
    return fail(rc);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The first statement reads the file: a wrong key or a damaged file shows here.
  if ((rc = sqlite3_exec(db, kConnectionPragmas, nullptr, nullptr, nullptr)) != SQLITE_OK) {
    return fail(rc);
  }
  return std::shared_ptr<Connection>(new Connection(db));
}

Connection::~Connection() { Close().IgnoreError(); }

base::Result<Session> Connection::Lock() {
  std::unique_lock lock(mu_);
  if (db_ == nullptr) return base::Fail(base::Error::New("sql: database is closed"));
  return Session(std::move(lock), db_, &kept_);
}

base::Result<Tx> Connection::Begin() {
  auto session = Lock();
  if (!session) return base::Fail(session.error());
  if (base::Error e = session->ExecScript("BEGIN"); e.failed()) return base::Fail(e);
  return Tx(std::move(*session));
}

base::Error Connection::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return {};
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
  const int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  return rc == SQLITE_OK ? base::Error() : base::Error::New(sqlite3_errstr(rc));
}

}  // namespace orra::vault::db
