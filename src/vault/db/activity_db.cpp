#include "vault/db/activity_db.h"

namespace orra::vault::db {

namespace {
constexpr std::string_view kTable = "activity_cache";
}  // namespace

const std::string_view kActivityDbSchema = R"(CREATE TABLE IF NOT EXISTS activity_cache (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    level        INTEGER NOT NULL,
    log_time     TIMESTAMP NOT NULL,
    actor        TEXT NOT NULL,
    event        TEXT NOT NULL,
    display_args JSON NOT NULL
);
)";

activityDb& ActivityDb() {
  static activityDb* instance = new activityDb;
  return *instance;
}

base::Error activityDb::Init() {
  auto path = GetActivityDbPath();
  if (!path) return path.error();
  return InitWithPath(*path);
}

base::Error activityDb::InitWithPath(const std::string& path) {
  std::lock_guard lock(m_);
  if (IsOpen()) return {};
  // Owner-only before the engine opens it, as random.db.
  if (!isDbPathInMemory(path)) {
    if (isNewDbFile(path)) {
      ORRA_RETURN_IF_ERROR(createDbFile(path));
    } else if (base::Error err = restrictDbFiles(path); err.failed()) {
      ORRA_ERROR(Log(), "Failed to change activity db to proper permission: {}", err);
    }
  }
  auto db = Connection::Open(path);
  if (!db) return db.error();
  setHandle(*db, path);
  auto tx = begin();
  if (!tx) return tx.error();
  if (base::Error e = tx->ExecScript(std::string(kActivityDbSchema)); e.failed()) return e;
  return tx->Commit();
}

base::Error activityDb::InsertActivityCache(const std::vector<ActivityCtx>& entries) {
  std::lock_guard lock(m_);
  return ExecSqlWithArgs(
      entries,
      fmt::format("INSERT INTO {} (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)",
                  kTable),
      [](Stmt& s, const ActivityCtx& a) {
        return s.Exec(a.Level, FormatTimestamp(a.LogTime), a.Actor, a.Event,
                      MarshalDisplayArgs(a.DisplayArgs));
      });
}

base::Error activityDb::DeleteActivityCache(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(m_);
  return ExecSqlWithArgs(ids, fmt::format("DELETE FROM {} WHERE id=?;", kTable),
                         [](Stmt& s, uint64_t id) { return s.Exec(id); });
}

base::Result<int64_t> activityDb::CountActivityCache() {
  std::lock_guard lock(m_);
  return CountRows(kTable);
}

ActivityCacheList activityDb::ListActivityCache(int limit) {
  std::lock_guard lock(m_);
  ActivityCacheList list;
  base::Error row_err;
  base::Error err = queryEach(
      fmt::format(
          "SELECT id, level, log_time, actor, event, display_args FROM {} ORDER BY id LIMIT {}",
          kTable, limit),
      [&](const Stmt& s) {
        const auto id = static_cast<uint64_t>(s.Int64(0));
        auto time = ParseTimestamp(s.Text(2));
        if (!time) {
          list.unreadable.push_back(id);
          if (row_err.ok()) row_err = base::Wrapf(time.error(), "row {}: {}", id, time.error());
          return true;
        }
        list.rows.push_back(ActivityCtx{id, static_cast<int>(s.Int64(1)), *time, s.Text(3),
                                        s.Text(4), UnmarshalDisplayArgs(s.Text(5))});
        return true;
      });
  if (err.failed()) return ActivityCacheList{{}, {}, err};
  list.error = row_err;
  return list;
}

}  // namespace orra::vault::db
