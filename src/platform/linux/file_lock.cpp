#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/cancel.h"

namespace orra::platform {

namespace {

// Closing the file releases the lock; a file the caller keeps open only has byte 0 released.
class OfdFileLock : public FileLock {
 public:
  explicit OfdFileLock(int fd, bool keep_open = false) : fd_(fd), keep_open_(keep_open) {}
  ~OfdFileLock() override { Close().IgnoreError(); }

  base::Error Close() override {
    if (fd_ < 0) return {};
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    const int rc = keep_open_ ? fcntl(fd_, F_OFD_SETLK, &fl) : ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::ErrnoError(keep_open_ ? "unlock" : "close lock file", errno);
    return {};
  }

 private:
  int fd_;
  bool keep_open_;
};

// Open-file-description locks belong to this open file, not to the process, so two threads of
// one process exclude each other too, and the lock ends with the descriptor.
bool TryLockByte0(int fd, int* err) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  *err = errno;
  return false;
}

bool StillAtPath(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

namespace {

// Tries for the lock on byte 0 until `deadline` (none: no limit), sleeping a little longer
// after each miss.
base::Error waitForByteZero(int fd, const std::string& name,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            const base::Error& timeout_error) {
  auto slice = std::chrono::milliseconds(1);
  while (true) {
    int err = 0;
    if (TryLockByte0(fd, &err)) return {};
    if (err != EAGAIN && err != EACCES) return base::ErrnoError("lock " + name, err);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return timeout_error;
    std::this_thread::sleep_for(slice);
    slice = std::min(slice * 2, std::chrono::milliseconds(20));
  }
}

std::optional<std::chrono::steady_clock::time_point> deadlineOf(std::chrono::nanoseconds timeout) {
  return timeout < std::chrono::nanoseconds::zero() ? std::nullopt : base::DeadlineAfter(timeout);
}

}  // namespace

base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path,
                                                 std::chrono::nanoseconds timeout,
                                                 const base::Error& timeout_error) {
  // A write lock needs a descriptor open for writing on Linux.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  auto lock = std::make_unique<OfdFileLock>(fd);
  const auto deadline = deadlineOf(timeout);
  while (true) {
    ORRA_RETURN_IF_ERROR(waitForByteZero(fd, path, deadline, timeout_error));
    // The holder before us deletes the file when it releases; a lock on a file that is no
    // longer at `path` excludes nobody, so start again on the file that is there now.
    if (StillAtPath(fd, path)) return std::unique_ptr<FileLock>(std::move(lock));
    lock->Close().IgnoreError();
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
    lock = std::make_unique<OfdFileLock>(fd);
  }
}

base::Result<std::unique_ptr<FileLock>> LockOpenFile(int fd, const std::string& name,
                                                     std::chrono::nanoseconds timeout,
                                                     const base::Error& timeout_error) {
  ORRA_RETURN_IF_ERROR(waitForByteZero(fd, name, deadlineOf(timeout), timeout_error));
  return std::unique_ptr<FileLock>(std::make_unique<OfdFileLock>(fd, /*keep_open=*/true));
}

}  // namespace orra::platform
