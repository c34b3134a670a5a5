#pragma once

// Files: whole-file reads and atomic replacement, files created with their final mode, folders,
// removal, and a descriptor that closes itself. Errors carry errno as their code.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::platform {

// Owns one file descriptor and closes it on every way out.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool is_valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (its error is lost) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports what close says: a delayed write error shows only here. The
  // descriptor is released either way.
  base::Error Close(std::string_view name = "file");

 private:
  int fd_ = -1;
};

// Read-only.
base::Result<ScopedFd> OpenForRead(const std::string& path);
// Write-only and appending; a missing file is created with `mode` (never widened later).
base::Result<ScopedFd> OpenForAppend(const std::string& path, mode_t mode);
// Write-only; fails with EEXIST when the file exists, so the file has `mode` from its first
// moment and nobody can have opened it before.
base::Result<ScopedFd> CreateNew(const std::string& path, mode_t mode);
// open(2) with the caller's flags (close-on-exec added) and creation mode.
base::Result<ScopedFd> OpenWithFlags(const std::string& path, int flags, mode_t mode);

// Writes every byte (short writes and EINTR retried).
base::Error WriteAll(int fd, std::string_view bytes, std::string_view name);
// Flushes the file's data to the disk.
base::Error Sync(int fd, std::string_view name);

namespace internal {
// One read(2), EINTR retried: the number of bytes read, 0 at the end.
base::Result<size_t> ReadSome(int fd, void* data, size_t size, std::string_view name);
// A starting capacity for reading `fd` whole: its size when it is a regular file.
size_t ReadSizeHint(int fd);
}  // namespace internal

// Reads `fd` to its end straight into a `Buffer` (std::string, std::vector<char> or a buffer
// that wipes what it frees), so the bytes pass through no other memory.
template <typename Buffer = std::string>
base::Result<Buffer> ReadAll(int fd, std::string_view name = "file") {
  Buffer out;
  // One byte more than the size, so the end shows without growing the buffer.
  out.resize(internal::ReadSizeHint(fd) + 1);
  size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    ORRA_ASSIGN_OR_RETURN(const size_t n,
                          internal::ReadSome(fd, out.data() + used, out.size() - used, name));
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

// The whole content of the file at `path`.
template <typename Buffer = std::string>
base::Result<Buffer> ReadFile(const std::string& path) {
  ORRA_ASSIGN_OR_RETURN(ScopedFd fd, OpenForRead(path));
  return ReadAll<Buffer>(fd.get(), path);
}

enum class Flush {
  kToDisk,
  // Not flushed: readers and a process killed at any point still see the old content or the
  // new one whole, but a crash of the machine may lose the change. For files rewritten many
  // times a second whose loss would not hurt.
  kNo,
};

// Replaces the file at `path` with `bytes` so that a crash or a failure at any point leaves
// either the old content or the new one: a temporary beside it, created with `mode`, written
// whole and flushed, renamed over `path`, then the folder flushed. On failure the temporary
// is removed and `path` is untouched.
base::Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                        Flush flush = Flush::kToDisk);

struct FileStatus {
  uint64_t size = 0;
  mode_t mode = 0;  // permission bits only
  bool is_folder = false;
  // Which file this is and when its content or status last changed, to tell whether a copy
  // read earlier is still current.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
};
base::Result<FileStatus> GetFileStatus(const std::string& path);
base::Result<FileStatus> GetFileStatus(int fd, std::string_view name);

// Text "remove <path>: <reason>"; a missing file gives ENOENT as the code.
base::Error RemoveFile(const std::string& path);
base::Error RenameFile(const std::string& from, const std::string& to);
// One folder with `mode` (the creation mask still applies); an existing one gives EEXIST.
base::Error MakeFolder(const std::string& path, mode_t mode);
// Sets the permission bits of an existing file or folder.
base::Error SetMode(const std::string& path, mode_t mode);

// Makes `fd` the process's standard error.
base::Error InstallAsStandardError(int fd);

// While alive, what this process writes to its standard output goes to its standard error: the
// log lines of the code a command calls must not mix into what the command prints. Print puts
// standard output back first.
class ScopedStdoutToStderr {
 public:
  ScopedStdoutToStderr();
  ~ScopedStdoutToStderr();
  ScopedStdoutToStderr(const ScopedStdoutToStderr&) = delete;
  ScopedStdoutToStderr& operator=(const ScopedStdoutToStderr&) = delete;

  // Why standard output could not be set aside (it then stays where it was).
  const base::Error& error() const { return error_; }
  // Puts standard output back and writes `text` to it whole.
  base::Error Print(std::string_view text);

 private:
  void restore();

  ScopedFd saved_;
  base::Error error_;
};

// New files and folders of this process get no group or other access unless a later call
// grants it explicitly.
void RestrictCreationModeToOwner();

// While alive, writes through WriteAll to files whose path starts with `under` fail with
// `errnum` once `after_bytes` more bytes went through: a full disk in the middle of a write.
class ScopedWriteFaultForTesting {
 public:
  ScopedWriteFaultForTesting(std::string_view under, size_t after_bytes, int errnum);
  ~ScopedWriteFaultForTesting();
  ScopedWriteFaultForTesting(const ScopedWriteFaultForTesting&) = delete;
  ScopedWriteFaultForTesting& operator=(const ScopedWriteFaultForTesting&) = delete;
};

}  // namespace orra::platform
