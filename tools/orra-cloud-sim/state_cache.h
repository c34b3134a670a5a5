#pragma once

// The state file as the server reads it at every request: parsed again only after the file
// changed (the tools replace it whole, under the state lock), so a request costs one stat
// instead of a lock, a read and a parse of every tenant.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/file_system.h"
#include "sim_state.h"

namespace orra::cloudsim {

// Not thread-safe: the server uses it on its I/O thread only.
class StateCache {
 public:
  explicit StateCache(std::string path) : path_(std::move(path)) {}

  // The state the file holds now (empty when there is no file).
  base::Result<std::shared_ptr<const SimState>> Current();

 private:
  const std::string path_;
  std::optional<platform::FileStatus> read_from_;  // the file `state_` was parsed from
  std::shared_ptr<const SimState> state_;
};

}  // namespace orra::cloudsim
