#include "vault/db/verifier_db.h"

#include <fcntl.h>

#include <fstream>

#include "base/mutex.h"
#include "platform/acl.h"
#include "platform/file_system.h"
#include "vault/file_protection.h"

namespace orra::vault::db {

namespace {

constexpr std::string_view kUserTable = kUserTableName;
constexpr std::string_view kColumns =
    "userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, "
    "uid, gid, totp_key, privilege, version";

// The first bytes of a database file the engine wrote without a key.
constexpr std::string_view kPlainDbHeader{"SQLite format 3\0", 16};

bool isPlainDbFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(kPlainDbHeader.size(), '\0');
  return file.read(head.data(), static_cast<std::streamsize>(head.size())) &&
         head == kPlainDbHeader;
}

// Openings and destructions of the verifier database run one at a time, in the order they
// come: a destroy waits for an opening under way instead of pulling the file from under it,
// and an opening that follows a destroy starts from no file.
base::Mutex& LifecycleMu() {
  static base::Mutex mu;
  return mu;
}

// Releases the keyed connection text on every way out of InitWithPath.
struct KeyedPathGuard {
  std::unique_ptr<Protector> keyed;
  ~KeyedPathGuard() {
    if (keyed != nullptr) {
      keyed->DestroyString();
      DestroyProtector(*keyed);
    }
  }
};

}  // namespace

const std::string_view kVerifierDbSchema = R"(CREATE TABLE IF NOT EXISTS user_table (
    userid TEXT NOT NULL PRIMARY KEY,
    username TEXT COLLATE NOCASE NOT NULL UNIQUE,
    display_name TEXT COLLATE NOCASE NOT NULL,
    hash_type TEXT,
    hash_meta TEXT,
    srp_verifier TEXT NOT NULL,
    srp_salt TEXT NOT NULL,
    user_status TEXT NOT NULL,
    uid INTEGER,
    gid INTEGER,
    totp_key TEXT,
    privilege TEXT,
    version INTEGER
);
CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table(userid);
)";

base::Result<std::unique_ptr<Protector>> createProtectedDbPath(Protector& key,
                                                               const std::string& path) {
  constexpr std::string_view kKeyMarker = "?_key=";
  auto hex = key.NewHexString();
  if (!hex) return base::Fail(hex.error());
  auto keyed = std::make_unique<Protector>();
  base::Error err = keyed->SetJoined({path, kKeyMarker, *hex});
  key.DestroyHexString();
  if (err.failed()) return base::Fail(err);
  return keyed;
}

namespace {

constexpr const char* kSideFiles[] = {"-wal", "-shm"};

// The write-ahead log's side files hold database pages and every reader needs them, but the
// engine would create them with bare mode bits taken from the main file (where the group bits
// show the access list's mask). Made here first, empty and with the main file's access list,
// they are used as they are: the service account may use them and nobody else, at any moment.
base::Error prepareSideFiles(const std::string& path) {
  auto acl = platform::GetFileAcl(path);
  if (!acl) return acl.error();
  for (const char* suffix : kSideFiles) {
    const std::string side = path + suffix;
    ORRA_ASSIGN_OR_RETURN(platform::ScopedFd fd,
                          platform::OpenWithFlags(side, O_WRONLY | O_CREAT, 0600));
    ORRA_RETURN_IF_ERROR(fd.Close(side));
    if (base::Error e = platform::SetFileAcl(side, *acl); e.failed()) return e;
  }
  return {};
}

}  // namespace

std::shared_ptr<verifierDb> VerifierDbSlot::Current() {
  base::MutexLock lock(mu_);
  if (instance_ == nullptr) instance_ = std::make_shared<verifierDb>();
  return instance_;
}

base::Error VerifierDbSlot::Init(Protector& key) {
  base::MutexLock lifecycle(LifecycleMu());
  return Current()->initLocked(key);
}

base::Error VerifierDbSlot::Destroy() {
  base::MutexLock lifecycle(LifecycleMu());
  std::shared_ptr<verifierDb> instance;
  {
    base::MutexLock lock(mu_);
    instance = instance_;
  }
  if (instance != nullptr) instance->closeHandles();
  auto path = GetVerifierDbPath();
  if (!path) {
    ORRA_ERROR(Log(), "GetVerifierDbPath failed, {}", path.error());
    return path.error();
  }
  if (base::Error err = platform::RemoveFile(*path); err.failed()) {
    ORRA_WARN(Log(), "os.Remove failed, {}", err);
    return err;
  }
  removeDbSideFiles(*path);
  base::MutexLock lock(mu_);
  if (instance_ == instance) instance_ = nullptr;
  return {};
}

base::Error verifierDb::Init(Protector& key) {
  base::MutexLock lifecycle(LifecycleMu());
  return initLocked(key);
}

base::Error verifierDb::initLocked(Protector& key) {
  auto path = GetVerifierDbPath();
  if (!path) return base::Wrapf(path.error(), "failed to init verifierDb ({})", path.error());
  return initWithPathLocked(key, *path);
}

base::Error verifierDb::InitWithPath(Protector& key, const std::string& path) {
  base::MutexLock lifecycle(LifecycleMu());
  return initWithPathLocked(key, path);
}

base::Error verifierDb::initWithPathLocked(Protector& key, const std::string& path) {
  const bool in_memory = isDbPathInMemory(path);
  const bool is_new = !in_memory && isNewDbFile(path);
  base::Error err = openAndPrepare(key, path, in_memory, is_new);
  if (err.failed() && is_new) {
    // Left behind, a file that was not fully set up would be opened without its protection
    // at the next start, as it would no longer be new.
    closeHandles();
    platform::RemoveFile(path).IgnoreError();
    removeDbSideFiles(path);
  }
  return err;
}

base::Error verifierDb::openAndPrepare(Protector& key, const std::string& path, bool in_memory,
                                       bool is_new) {
  VerifierProtection protection = ConfiguredVerifierProtection();
  // A keyed file stays keyed whatever the setting says now: opened without its key it would
  // fail, and the recovery would rebuild it unkeyed.
  if (!in_memory && !is_new && !isPlainDbFile(path)) protection = VerifierProtection::kKeyed;

  KeyedPathGuard guard;
  std::string_view connection_text = path;
  if (!in_memory && protection == VerifierProtection::kKeyed) {
    auto keyed = createProtectedDbPath(key, path);
    if (!keyed) return keyed.error();
    guard.keyed = std::move(*keyed);
    auto view = guard.keyed->NewString();
    if (!view) return view.error();
    connection_text = *view;
  }

  closeHandles();
  if (is_new) {
    // Verifiers are secrets even when the file is not keyed. The file gets its whole
    // protection (owner only, encryption for the service account, its access entry) while it
    // is still empty, before the engine writes a page into it.
    if (base::Error e = createDbFile(path); e.failed()) return e;
    if (protection == VerifierProtection::kFileSystem) {
      if (base::Error e = AddCert(path, std::string(kServiceAccount)); e.failed()) return e;
    }
    if (base::Error e = applyProxyPermissions(path); e.failed()) return e;
  }
  if (!in_memory) {
    if (base::Error e = prepareSideFiles(path); e.failed()) return e;
  }
  auto db = Connection::Open(connection_text);
  if (!db) return db.error();
  setHandle(*db, path);
  {
    auto s = session();
    if (!s) return s.error();
    if (base::Error e = s->ExecScript(std::string(kVerifierDbSchema)); e.failed()) return e;
  }
  if (is_new) {
    // Beside an empty database the engine drops the side files it finds and makes its own
    // from the main file's mode bits (the group bits there show the access list's mask). They
    // held the schema only; the log gets its access list again before any row is written.
    closeHandles();
    if (base::Error e = prepareSideFiles(path); e.failed()) return e;
    auto reopened = Connection::Open(connection_text);
    if (!reopened) return reopened.error();
    setHandle(*reopened, path);
  }
  base::WriterLock lock(mu_);
  conn_ = db_;
  use_conn_ = true;
  return {};
}

namespace {

// The rows a new one replaces: the same id, or the same name in any letter case (the unique
// columns). Deleted first and followed by a plain insert, they do what REPLACE does without its
// statement journal, which copies and encrypts every page the row touches and made storing many
// users three times slower.
const std::string& deleteReplacedSql() {
  static const std::string sql =
      fmt::format("DELETE FROM {} WHERE userid = ?1 OR username = ?2", kUserTable);
  return sql;
}

const std::string& insertSql() {
  static const std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kUserTable, kColumns);
  return sql;
}

const std::string& deleteSql() {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE userid = ?", kUserTable);
  return sql;
}

VerifierDbUserCtx readRow(const Stmt& s) {
  return VerifierDbUserCtx{s.Text(0),  s.Text(1),  s.Text(2),  s.Text(3),  s.Text(4),
                           s.Text(5),  s.Text(6),  s.Text(7),  s.Int64(8), s.Int64(9),
                           s.Text(10), s.Text(11), s.Int64(12)};
}

}  // namespace

base::Error verifierDb::Insert(const std::vector<VerifierDbUserCtx>& users) {
  return WriteEach(users, InsertIn);
}

base::Error verifierDb::Delete(const std::vector<VerifierDbUserCtx>& users) {
  return ExecSqlWithArgs(users, deleteSql(),
                         [](Stmt& s, const VerifierDbUserCtx& u) { return s.Exec(u.UserID); });
}

base::Error verifierDb::InsertIn(txBatch& batch, const VerifierDbUserCtx& u) {
  ORRA_ASSIGN_OR_RETURN(Stmt * replaced, batch.Prepared(deleteReplacedSql()));
  ORRA_RETURN_IF_ERROR(replaced->Exec(u.UserID, u.Username));
  ORRA_ASSIGN_OR_RETURN(Stmt * insert, batch.Prepared(insertSql()));
  return insert->Exec(u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta, u.SrpVerifier,
                      u.SrpSalt, u.UserStatus, u.UID, u.GID, u.TOTPKey, u.Privilege, u.Version);
}

base::Error verifierDb::DeleteIn(txBatch& batch, const std::string& user_id) {
  ORRA_ASSIGN_OR_RETURN(Stmt * stmt, batch.Prepared(deleteSql()));
  return stmt->Exec(user_id);
}

base::Result<VerifierDbUserCtx> verifierDb::GetByUserIDIn(txBatch& batch,
                                                          const std::string& user_id) {
  ORRA_ASSIGN_OR_RETURN(
      Stmt * stmt,
      batch.Prepared(fmt::format("SELECT {} FROM {} WHERE userid = ?", kColumns, kUserTable)));
  ORRA_RETURN_IF_ERROR(stmt->Query(user_id));
  std::vector<VerifierDbUserCtx> rows;
  for (;;) {
    ORRA_ASSIGN_OR_RETURN(bool more, stmt->Next());
    if (!more) break;
    rows.push_back(readRow(*stmt));
  }
  ORRA_RETURN_IF_ERROR(stmt->Reset());
  if (rows.size() != 1) return base::Fail(ErrUserNotFound());
  return rows.front();
}

base::Error verifierDb::DeleteAll() {
  auto s = session();
  if (!s) return s.error();
  return s->ExecScript(fmt::format("DELETE FROM {}", kUserTable));
}

base::Result<std::vector<VerifierDbUserCtx>> verifierDb::Get(const std::string& user_id) {
  std::vector<VerifierDbUserCtx> users;
  auto read = [&](const Stmt& s) {
    users.push_back(readRow(s));
    return true;
  };
  const std::string sql = fmt::format("SELECT {} FROM {}", kColumns, kUserTable);
  base::Error err =
      user_id.empty() ? queryEach(sql, read) : queryEach(sql + " WHERE userid = ?", read, user_id);
  if (err.failed()) return base::Fail(err);
  return users;
}

base::Result<VerifierDbUserCtx> verifierDb::GetByUserID(const std::string& user_id) {
  auto users = Get(user_id);
  if (!users) return base::Fail(users.error());
  if (users->size() != 1) return base::Fail(ErrUserNotFound());
  return users->front();
}

}  // namespace orra::vault::db
