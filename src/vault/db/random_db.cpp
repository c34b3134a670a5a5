/*
 * Keeps random.db, a `user` table of directory users and a `random` table of key rows joined to
 * them by userid. InitWithPath opens the file once, narrowing its mode before the engine opens it,
 * then runs the schema batch. The other methods go through inherited baseDb helpers such as
 * queryEach, ExecSqls and WriteEach, and the *In statics reuse the prepared statements of a
 * caller's txBatch. Values from callers are always bound as parameters; only table and column
 * names from the constants here are formatted into SQL.
 */
#include "vault/db/random_db.h"

namespace orra::vault::db {

namespace {

constexpr std::string_view kUserTable = "user";
constexpr std::string_view kRandomTable = "random";
constexpr std::string_view kUserColumns =
    "userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login";

// Field i comes from column i of kUserColumns, so the query must select exactly that list in that
// order; any non-zero pw_dirty reads as true.
RandomDbUserCtx ReadUser(const Stmt& s) {
  return RandomDbUserCtx{s.Text(0), s.Text(1), s.Text(2), s.Int64(3) != 0,
                         s.Text(4), s.Text(5), s.Int64(6)};
}

}  // namespace

// IF NOT EXISTS lets the batch run on an existing file without touching its rows; NOCASE makes
// "bob" and "BOB" one value for UNIQUE and for any = test on username.
const std::string_view kRandomDbSchema = R"(CREATE TABLE IF NOT EXISTS user (
    userid     TEXT NOT NULL PRIMARY KEY,
    username   TEXT NOT NULL COLLATE NOCASE UNIQUE,
    fullname   TEXT COLLATE NOCASE,
    pw_dirty   INTEGER NOT NULL,
    hash_type  TEXT NOT NULL,
    hash_meta  TEXT NOT NULL,
    last_login INTEGER DEFAULT 0 NOT NULL
);
CREATE INDEX IF NOT EXISTS user_name_idx ON user(username, fullname);
CREATE TABLE IF NOT EXISTS random (
    userid TEXT NOT NULL PRIMARY KEY,
    value  BLOB NOT NULL,
    type   INTEGER NOT NULL,
    algo   TEXT NOT NULL
);
)";

base::Error randomDb::Init() {
  auto path = GetRandomDbPath();
  if (!path) return base::Wrapf(path.error(), "failed to init randomeDb ({})", path.error());
  return InitWithPath(*path);
}

base::Error randomDb::InitWithPath(const std::string& path) {
  base::MutexLock init(init_mu_);
  // The check and the open both run under init_mu_; once open, any later path, even another file,
  // is ignored and nothing is created there.
  if (IsOpen()) return {};
  // Owner-only before the engine opens it: the engine's side files take the main file's mode.
  if (!isDbPathInMemory(path)) {
    // A new file is created here rather than by the engine; an existing one only has its mode
    // narrowed, and a failure there is logged while the open goes on.
    if (isNewDbFile(path)) {
      ORRA_RETURN_IF_ERROR(createDbFile(path));
    } else if (restrictDbFiles(path).failed()) {
      ORRA_ERROR(Log(), "Failed to change random db to proper permission");
    }
  }
  auto db = Connection::Open(path);
  if (!db) return db.error();
  setHandle(*db, path);
  auto s = session();
  if (!s) return s.error();
  return s->ExecScript(std::string(kRandomDbSchema));
}

namespace {

// A stored user's last sign-in time, read before its row is replaced.
const std::string& lastLoginSql() {
  static const std::string sql =
      fmt::format("SELECT last_login FROM {} WHERE userid = ?", kUserTable);
  return sql;
}

// The rows a new one replaces (the same id, or the same name in any letter case), deleted before
// a plain insert: REPLACE would keep a statement journal of every page it touches.
const std::string& deleteReplacedSql() {
  static const std::string sql =
      fmt::format("DELETE FROM {} WHERE userid = ?1 OR username = ?2", kUserTable);
  return sql;
}

const std::string& insertUserSql() {
  static const std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES (?,?,?,?,?,?,?)", kUserTable, kUserColumns);
  return sql;
}

}  // namespace

base::Error randomDb::InsertUser(const std::vector<RandomDbUserCtx>& users) {
  return WriteEach(users, InsertUserIn);
}

base::Error randomDb::InsertUserIn(txBatch& batch, const RandomDbUserCtx& u) {
  // With u1 stored at last_login 111 and a new u1 carrying 999, 111 is inserted; a user not yet
  // stored keeps its own value.
  ORRA_ASSIGN_OR_RETURN(Stmt * stored, batch.Prepared(lastLoginSql()));
  ORRA_RETURN_IF_ERROR(stored->Query(u.UserID));
  ORRA_ASSIGN_OR_RETURN(bool found, stored->Next());
  const int64_t last_login = found ? stored->Int64(0) : u.LastLogin;
  // Reset ends the read before the delete, so the statement kept in the batch holds no read open.
  ORRA_RETURN_IF_ERROR(stored->Reset());
  ORRA_ASSIGN_OR_RETURN(Stmt * replaced, batch.Prepared(deleteReplacedSql()));
  // Clears both the row with this id and any other id's row holding this name in any letter case,
  // so the insert cannot break either key.
  ORRA_RETURN_IF_ERROR(replaced->Exec(u.UserID, u.Username));
  ORRA_ASSIGN_OR_RETURN(Stmt * insert, batch.Prepared(insertUserSql()));
  return insert->Exec(u.UserID, u.Username, u.FullName, u.PwDirty, u.HashType, u.HashMeta,
                      last_login);
}

base::Error randomDb::DeleteUserIn(txBatch& batch, const std::string& user_id) {
  for (std::string_view table : {kUserTable, kRandomTable}) {
    ORRA_ASSIGN_OR_RETURN(Stmt * stmt,
                          batch.Prepared(fmt::format("DELETE FROM {} WHERE userid = ?", table)));
    ORRA_RETURN_IF_ERROR(stmt->Exec(user_id));
  }
  return {};
}

base::Result<RandomDbUserCtx> randomDb::GetUserIn(txBatch& batch, const std::string& user_id) {
  ORRA_ASSIGN_OR_RETURN(
      Stmt * stmt,
      batch.Prepared(fmt::format("SELECT {} FROM {} WHERE userid = ?", kUserColumns, kUserTable)));
  ORRA_RETURN_IF_ERROR(stmt->Query(user_id));
  ORRA_ASSIGN_OR_RETURN(bool found, stmt->Next());
  std::optional<RandomDbUserCtx> user;
  if (found) user = ReadUser(*stmt);
  ORRA_RETURN_IF_ERROR(stmt->Reset());
  if (!user) return base::Fail(ErrUserNotFound());
  return *user;
}

base::Error randomDb::DeleteUser(const std::string& user_id) {
  return ExecSqls({{fmt::format("DELETE FROM {} WHERE userid = ?", kUserTable), {user_id}},
                   {fmt::format("DELETE FROM {} WHERE userid = ?", kRandomTable), {user_id}}});
}

base::Error randomDb::DeleteAllUsers() {
  return ExecSqls({{fmt::format("DELETE FROM {};", kUserTable), {}},
                   {fmt::format("DELETE FROM {};", kRandomTable), {}}});
}

base::Result<RandomDbUserCtx> randomDb::GetUser(const std::string& user_id,
                                                const std::string& username) {
  if (user_id.empty() && username.empty()) {
    return base::Fail(base::Error::New("need to specify userID or username"));
  }
  // A non-empty id wins and the name is then ignored; the column comes from two fixed names and
  // the value is bound.
  const std::string sql = fmt::format("SELECT {} FROM {} WHERE {} = ?", kUserColumns, kUserTable,
                                      user_id.empty() ? "username" : "userid");
  std::optional<RandomDbUserCtx> user;
  base::Error err = queryEach(
      sql,
      [&](const Stmt& s) {
        user = ReadUser(s);
        // Returning false stops after the first row; userid is the key, so an id lookup has at
        // most one.
        return false;
      },
      user_id.empty() ? username : user_id);
  if (err.failed()) return base::Fail(base::Wrapf(err, "row error, sql: '{}' ({})", sql, err));
  if (!user) return base::Fail(ErrUserNotFound());
  return *user;
}

base::Result<std::vector<RandomDbUserCtx>> randomDb::ListUsers() {
  std::vector<RandomDbUserCtx> users;
  base::Error err =
      queryEach(fmt::format("SELECT {} FROM {}", kUserColumns, kUserTable), [&](const Stmt& s) {
        users.push_back(ReadUser(s));
        return true;
      });
  if (err.failed()) return base::Fail(err);
  return users;
}

// Column 0 of the first row, as text; no row becomes ErrNoRows wrapped with the SQL.
template <typename... Args>
base::Result<std::string> randomDb::keyLookup(const std::string& sql, const Args&... args) {
  std::optional<std::string> value;
  base::Error err = queryEach(
      sql,
      [&](const Stmt& s) {
        value = s.Text(0);
        return false;
      },
      args...);
  if (err.failed()) return base::Fail(base::Wrapf(err, "row error, sql: '{}' ({})", sql, err));
  if (!value) {
    return base::Fail(
        base::Wrapf(ErrNoRows(), "failed to find key, sql '{}' ({})", sql, ErrNoRows()));
  }
  return *value;
}

base::Result<std::string> randomDb::RandomKeyByMaster() {
  return keyLookup(fmt::format("SELECT value FROM {} WHERE type = {};", kRandomTable,
                               static_cast<int>(EncTypeMaster)));
}

base::Result<std::string> randomDb::RandomKeyByUser(const std::string& name) {
  // name is bound twice, for username and for fullname, both NOCASE; the inner join skips key rows
  // whose userid has no user row.
  return keyLookup(
      fmt::format("SELECT {0}.value FROM {0} INNER JOIN {1} ON {0}.userid = {1}.userid "
                  "WHERE {1}.username = ? OR {1}.fullname = ?",
                  kRandomTable, kUserTable),
      name, name);
}

}  // namespace orra::vault::db
