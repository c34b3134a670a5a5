#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/acl.h"

namespace orra::vault::db::testing {

// What a database file and its side files looked like at the moment the engine opened it.
struct FileAtOpen {
  bool exists = false;
  mode_t mode = 0;                                     // permission bits
  std::optional<std::vector<platform::AclEntry>> acl;  // when it exists
};
struct EngineOpen {
  std::string path;
  FileAtOpen main, wal, shm;
};

// While alive, every main database file the engine opens in this process is looked at just
// before the engine touches it (a pass-through layer under the engine's file access).
class EngineOpenWatch {
 public:
  EngineOpenWatch();
  ~EngineOpenWatch();
  EngineOpenWatch(const EngineOpenWatch&) = delete;
  EngineOpenWatch& operator=(const EngineOpenWatch&) = delete;

  // The first opening of `path`, or nothing.
  std::optional<EngineOpen> FirstOpenOf(const std::string& path) const;
};

}  // namespace orra::vault::db::testing
