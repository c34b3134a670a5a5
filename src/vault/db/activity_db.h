#pragma once

// activity.db: the first-in-first-out cache of activity events waiting for upload. Every
// operation holds the instance's lock, since recorders and the uploader share it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "vault/db/base_db.h"

namespace orra::vault::db {

extern const std::string_view kActivityDbSchema;

// What a listing read, oldest first. A row that cannot be read is passed over: its id goes to
// `unreadable`, so the uploader can drop it with the rows it sends, and the first such failure
// to `error`. Left in the way, that row would head every later listing and hold the upload up
// for good. When the query itself fails there are no rows, only `error`.
struct [[nodiscard]] ActivityCacheList {
  std::vector<ActivityCtx> rows;
  std::vector<uint64_t> unreadable;
  base::Error error;
};

class activityDb : public baseDb {
 public:
  // Opens activity.db in the data folder; a second call does nothing.
  base::Error Init();
  base::Error InitWithPath(const std::string& path);

  // Appends the entries; the engine assigns their ids.
  base::Error InsertActivityCache(const std::vector<ActivityCtx>& entries);
  base::Error DeleteActivityCache(const std::vector<uint64_t>& ids);
  // The `limit` oldest entries, oldest first; see ActivityCacheList.
  ActivityCacheList ListActivityCache(int limit);
  // How many entries wait for upload.
  base::Result<int64_t> CountActivityCache();

 private:
  // The statement of `sql`, prepared on first use and kept: the uploader runs the same few
  // every batch, and preparing them each time costs more than running them. Used only under m_
  // with the connection's lock held (`session`); the connection lives as long as this instance.
  base::Result<Stmt*> prepared(Session& session, const std::string& sql) REQUIRES(m_);

  base::Mutex m_;
  // Finalized before the connection.
  std::map<std::string, std::unique_ptr<Stmt>> stmts_ GUARDED_BY(m_);
};

}  // namespace orra::vault::db
