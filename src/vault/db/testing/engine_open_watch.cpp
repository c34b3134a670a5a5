/*
 * Records, for tests, how each main database file and its "-wal" and "-shm" side files looked just
 * before the engine opened it. The constructor copies the engine's default file layer, swaps in an
 * open function that snapshots each file's existence, permission bits and access list, and
 * registers the copy as the new default; the destructor unregisters it. One process-wide state,
 * guarded by its mutex, holds the snapshots in order of opening, which FirstOpenOf searches.
 */
#include "vault/db/testing/engine_open_watch.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>

namespace orra::vault::db::testing {

namespace {

struct Watch {
  std::mutex mu;
  std::vector<EngineOpen> opens;
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs shim{};
};

Watch& State() {
  static Watch watch;
  return watch;
}

// A missing file leaves exists false with no mode or access list; an access list that cannot be
// read stays empty while exists is true.
FileAtOpen Look(const std::string& path) {
  FileAtOpen file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return file;
  file.exists = true;
  file.mode = st.st_mode & 07777;
  if (auto acl = platform::GetFileAcl(path)) file.acl = *acl;
  return file;
}

int WatchedOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  Watch& w = State();
  // Journals, temporary files and nameless opens pass straight through unrecorded.
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    const std::string path = name;
    EngineOpen seen{path, Look(path), Look(path + "-wal"), Look(path + "-shm")};
    // The lock is taken only after the three lookups, so file system calls run outside it.
    std::lock_guard lock(w.mu);
    w.opens.push_back(std::move(seen));
  }
  // The file object is the engine's own: only the opening passes through here.
  return w.real->xOpen(w.real, name, file, flags, out_flags);
}

}  // namespace

EngineOpenWatch::EngineOpenWatch() {
  Watch& w = State();
  std::lock_guard lock(w.mu);
  // A new watch starts with no records, dropping those of any earlier watch.
  w.opens.clear();
  w.real = sqlite3_vfs_find(nullptr);
  // Copying the real layer keeps every other file operation the engine's own; only xOpen is
  // replaced.
  w.shim = *w.real;
  w.shim.zName = "orra-open-watch";
  w.shim.pNext = nullptr;
  w.shim.xOpen = WatchedOpen;
  sqlite3_vfs_register(&w.shim, /*makeDflt=*/1);
}

EngineOpenWatch::~EngineOpenWatch() {
  Watch& w = State();
  std::lock_guard lock(w.mu);
  sqlite3_vfs_unregister(&w.shim);
}

std::optional<EngineOpen> EngineOpenWatch::FirstOpenOf(const std::string& path) const {
  Watch& w = State();
  std::lock_guard lock(w.mu);
  for (const EngineOpen& open : w.opens) {
    if (open.path == path) return open;
  }
  return std::nullopt;
}

}  // namespace orra::vault::db::testing
