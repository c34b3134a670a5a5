#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace orra::platform {

// An exclusive lock on byte 0 of a file, shared by threads of other processes too.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // Closes the file, which releases the lock.
  virtual base::Error Close() = 0;
};

// Opens (creating) `path` read-only and takes the lock, waiting at most `timeout`
// (negative: no limit). A time-out is reported as `timeout_error`.
base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path,
                                                 std::chrono::nanoseconds timeout,
                                                 const base::Error& timeout_error);

// The same lock on a file the caller keeps open for writing (`fd`, named `name` in errors),
// for callers that lock one file very often and never delete it. Closing the lock releases
// byte 0 and leaves `fd` open. Threads sharing `fd` do not exclude each other.
base::Result<std::unique_ptr<FileLock>> LockOpenFile(int fd, const std::string& name,
                                                     std::chrono::nanoseconds timeout,
                                                     const base::Error& timeout_error);

}  // namespace orra::platform
