#include "vault/db/activity_db.h"

#include <algorithm>

namespace orra::vault::db {

namespace {
constexpr std::string_view kTable = "activity_cache";
const std::string kScanRangeSql = "SELECT id FROM activity_cache WHERE id BETWEEN ?1 AND ?2";
const std::string kDeleteRangeSql = "DELETE FROM activity_cache WHERE id BETWEEN ?1 AND ?2";
const std::string kDeleteOneSql = "DELETE FROM activity_cache WHERE id=?;";

// Resets a kept statement when its use ends, whichever way it ends.
class resetAfter {
 public:
  explicit resetAfter(Stmt& stmt) : stmt_(stmt) {}
  resetAfter(const resetAfter&) = delete;
  resetAfter& operator=(const resetAfter&) = delete;
  ~resetAfter() { stmt_.Reset().IgnoreError(); }

 private:
  Stmt& stmt_;
};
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

base::Error activityDb::Init() {
  auto path = GetActivityDbPath();
  if (!path) return path.error();
  return InitWithPath(*path);
}

base::Error activityDb::InitWithPath(const std::string& path) {
  base::MutexLock lock(m_);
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
  // The engine is built to overwrite deleted rows; here that buys nothing (the file is not
  // encrypted and every event sent is also in the service log) and it writes every page freed
  // by the uploader's deletes once more into the log, bringing checkpoints and their syncs on.
  {
    ORRA_ASSIGN_OR_RETURN(Session s, session());
    ORRA_RETURN_IF_ERROR(s.ExecScript("PRAGMA secure_delete=OFF;"));
  }
  auto tx = begin();
  if (!tx) return tx.error();
  if (base::Error e = tx->ExecScript(std::string(kActivityDbSchema)); e.failed()) return e;
  return tx->Commit();
}

base::Error activityDb::InsertActivityCache(const std::vector<ActivityCtx>& entries) {
  base::MutexLock lock(m_);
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
  base::MutexLock lock(m_);
  if (ids.empty()) return {};
  std::vector<uint64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const uint64_t first = sorted.front(), last = sorted.back();
  // The uploader deletes the oldest rows it listed, which fill a range of ids whole. One range
  // statement walks those rows in order instead of seeking each id; it runs only when every row
  // in the range is one of the ids, so it deletes exactly what the per-id statements would.
  // Ids without a gap between them are such a range already; others are checked row by row.
  const bool dense = last - first == sorted.size() - 1;
  return TxExec([&](Tx& tx) REQUIRES(m_) -> base::Error {
    bool whole = true;
    if (!dense) {
      ORRA_ASSIGN_OR_RETURN(Stmt * scan, prepared(tx, kScanRangeSql));
      const resetAfter done(*scan);
      ORRA_RETURN_IF_ERROR(scan->Query(first, last));
      for (;;) {
        ORRA_ASSIGN_OR_RETURN(bool more, scan->Next());
        if (!more) break;
        if (!std::binary_search(sorted.begin(), sorted.end(),
                                static_cast<uint64_t>(scan->Int64(0)))) {
          whole = false;
          break;
        }
      }
    }
    if (whole) {
      ORRA_ASSIGN_OR_RETURN(Stmt * range, prepared(tx, kDeleteRangeSql));
      return range->Exec(first, last);
    }
    ORRA_ASSIGN_OR_RETURN(Stmt * one, prepared(tx, kDeleteOneSql));
    for (uint64_t id : ids) ORRA_RETURN_IF_ERROR(one->Exec(id), "delete activity row: {}");
    return base::Error();
  });
}

base::Result<int64_t> activityDb::CountActivityCache() {
  base::MutexLock lock(m_);
  return CountRows(kTable);
}

ActivityCacheList activityDb::ListActivityCache(int limit) {
  base::MutexLock lock(m_);
  ActivityCacheList list;
  base::Error row_err;
  base::Error err = [&]() REQUIRES(m_) -> base::Error {
    ORRA_ASSIGN_OR_RETURN(Session s, session());
    ORRA_ASSIGN_OR_RETURN(
        Stmt * stmt,
        prepared(s, fmt::format("SELECT id, level, log_time, actor, event, display_args FROM {} "
                                "ORDER BY id LIMIT {}",
                                kTable, limit)));
    // Ended at once, so the read does not stay open until the next listing.
    const resetAfter done(*stmt);
    ORRA_RETURN_IF_ERROR(stmt->Query());
    for (;;) {
      ORRA_ASSIGN_OR_RETURN(bool more, stmt->Next());
      if (!more) return base::Error();
      const auto id = static_cast<uint64_t>(stmt->Int64(0));
      auto time = ParseTimestamp(stmt->Text(2));
      if (!time) {
        list.unreadable.push_back(id);
        if (row_err.ok()) row_err = base::Wrapf(time.error(), "row {}: {}", id, time.error());
        continue;
      }
      list.rows.push_back(ActivityCtx{id, static_cast<int>(stmt->Int64(1)), *time, stmt->Text(3),
                                      stmt->Text(4), UnmarshalDisplayArgs(stmt->Text(5))});
    }
  }();
  if (err.failed()) return ActivityCacheList{{}, {}, err};
  list.error = row_err;
  return list;
}

base::Result<Stmt*> activityDb::prepared(Session& session, const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second.get();
  auto stmt = session.Prepare(sql);
  if (!stmt) return base::Fail(WrapUnder(stmt.error(), fmt::format("prepare '{}'", sql)));
  auto owned = std::make_unique<Stmt>(std::move(*stmt));
  Stmt* raw = owned.get();
  stmts_.emplace(sql, std::move(owned));
  return raw;
}

}  // namespace orra::vault::db
