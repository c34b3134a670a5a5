#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/file_system.h"

namespace orra::log {

// Past this size the next write first moves the file aside.
inline constexpr int64_t kRotateSize = 1 << 20;
// Older files kept: path_1 (newest) .. path_16.
inline constexpr int kRotateKeep = 16;

// The one writer of a log file, shared by every logger that writes to its path. Each Write
// lands whole in one file: rotation and writes share the lock.
class RotateLogWriter {
 public:
  explicit RotateLogWriter(std::string path) : path_(std::move(path)) {}
  ~RotateLogWriter();
  RotateLogWriter(const RotateLogWriter&) = delete;
  RotateLogWriter& operator=(const RotateLogWriter&) = delete;

  const std::string& path() const { return path_; }
  base::Result<size_t> Write(std::string_view bytes);

 private:
  base::Error OpenLocked() REQUIRES(lock_);
  base::Error LearnSizeLocked() REQUIRES(lock_);
  void RotateFilesLocked() REQUIRES(lock_);

  base::Mutex lock_;
  const std::string path_;
  platform::ScopedFd fd_ GUARDED_BY(lock_);
  // The file's size, taken once at open and counted on from there: a stat per entry would cost
  // as much as the write. Unknown (nullopt) after a failed write, which may have landed in part.
  std::optional<int64_t> size_ GUARDED_BY(lock_);
};

// The process-wide writer of `path`, created on first use.
std::shared_ptr<RotateLogWriter> WriterFor(const std::string& path);

// One step of the line-feed to CR LF transform: copies from `src` into `dst`, writing "\r\n"
// for each "\n", and stops early rather than split a pair. `consumed`/`produced` say how far
// it got; the caller flushes `dst` and calls again with the rest.
struct CrlfStep {
  size_t consumed = 0;
  size_t produced = 0;
};
CrlfStep ToCRLF(std::string_view src, std::span<char> dst);

// `text` with every line feed turned into CR LF.
std::string ToCRLFText(std::string_view text);

}  // namespace orra::log
