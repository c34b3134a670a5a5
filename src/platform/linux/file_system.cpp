/*
 * Wraps POSIX file calls: opening with close-on-exec, complete writes and reads, syncing,
 * replacing a file through a temporary and a rename, status, and sending standard output to
 * standard error for a while. A process-wide write fault, set by ScopedWriteFaultForTesting, is
 * consulted by every WriteAll: under a path prefix it lets a number of bytes through and then
 * fails with a chosen errno. ReplaceFile builds on CreateNew, WriteAll, Sync and RenameFile, so
 * the fault reaches it too.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/mutex.h"

namespace orra::platform {

namespace {

// Shared by ScopedWriteFaultForTesting, which sets it, and AllowedWrite, which spends it.
struct WriteFault {
  base::Mutex mu;
  std::string under GUARDED_BY(mu);  // only files whose path starts so
  // Bytes that may still be written; absent: no fault.
  std::optional<size_t> left GUARDED_BY(mu);
  // The errno reported once no bytes are left.
  int errnum GUARDED_BY(mu) = 0;
};

WriteFault& Fault() {
  // A function-local static is built on first use, with thread-safe initialization.
  static WriteFault fault;
  return fault;
}

// How much of `size` may be written now, or the injected error.
base::Result<size_t> AllowedWrite(size_t size, std::string_view name) {
  WriteFault& f = Fault();
  base::MutexLock lock(f.mu);
  // Without a fault, or for a path outside its prefix, the whole write is allowed.
  if (!f.left || !name.starts_with(f.under)) return size;
  if (*f.left == 0) return base::Fail(base::ErrnoError(fmt::format("write {}", name), f.errnum));
  // With 10 bytes left, a 25-byte write is allowed 10 and leaves 0, so the next call fails with
  // errnum.
  const size_t allowed = std::min(size, *f.left);
  *f.left -= allowed;
  return allowed;
}

base::Result<ScopedFd> Open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC is always added, so no descriptor opened here passes to a program started by exec.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return ScopedFd(fd);
}

std::string FolderOf(const std::string& path) {
  // "a.txt" gives ".", "/a" gives "/", and "/x/y" gives "/x".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name beside `path` that nobody else picks: concurrent replacers of one file never share
// a temporary.
std::string TemporaryName(const std::string& path) {
  uint64_t nonce = 0;
  // GRND_NONBLOCK keeps this from waiting for entropy; when it cannot fill the nonce, the pid in
  // the high half and a counter in the low half still differ per call and per process.
  if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != sizeof nonce) {
    static std::atomic<uint64_t> counter{0};
    nonce = (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  // The name is the path plus ".tmp-" and 16 zero-padded hex digits, so it sits in the same folder
  // as the target.
  return fmt::format("{}.tmp-{:016x}", path, nonce);
}

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStatus ToStatus(const struct stat& st) {
  // The mode keeps permission, setuid, setgid and sticky bits; the file type is dropped and only
  // is_folder reports it.
  return FileStatus{.size = static_cast<uint64_t>(st.st_size),
                    .mode = st.st_mode & 07777,
                    .is_folder = S_ISDIR(st.st_mode),
                    .device = static_cast<uint64_t>(st.st_dev),
                    .inode = static_cast<uint64_t>(st.st_ino),
                    .modified_ns = Nanoseconds(st.st_mtim),
                    .changed_ns = Nanoseconds(st.st_ctim)};
}

}  // namespace

void ScopedFd::reset(int fd) {
  // Resetting to the descriptor already held does not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

base::Error ScopedFd::Close(std::string_view name) {
  if (fd_ < 0) return {};
  // close() releases the descriptor even when it reports an error; never retry it.
  if (::close(release()) != 0) return base::ErrnoError(fmt::format("close {}", name), errno);
  return {};
}

base::Result<ScopedFd> OpenForRead(const std::string& path) { return Open(path, O_RDONLY, 0); }

base::Result<ScopedFd> OpenForAppend(const std::string& path, mode_t mode) {
  return Open(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

base::Result<ScopedFd> CreateNew(const std::string& path, mode_t mode) {
  return Open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

base::Result<ScopedFd> OpenWithFlags(const std::string& path, int flags, mode_t mode) {
  return Open(path, flags, mode);
}

base::Error WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ORRA_ASSIGN_OR_RETURN(const size_t allowed, AllowedWrite(bytes.size(), name));
    // Each round asks AllowedWrite first, so an injected fault can shorten or fail a write
    // partway.
    const ssize_t n = ::write(fd, bytes.data(), allowed);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError(fmt::format("write {}", name), errno);
    // write may take fewer bytes than asked, so the loop carries on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error Sync(int fd, std::string_view name) {
  if (::fsync(fd) != 0) return base::ErrnoError(fmt::format("sync {}", name), errno);
  return {};
}

namespace internal {

base::Result<size_t> ReadSome(int fd, void* data, size_t size, std::string_view name) {
  while (true) {
    const ssize_t n = ::read(fd, data, size);
    // Zero means end of file; only EINTR is retried.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError(fmt::format("read {}", name), errno));
  }
}

size_t ReadSizeHint(int fd) {
  constexpr size_t kStreamStart = 4096;
  struct stat st {};
  // Pipes, sockets and files that report no size get a 4096-byte start.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return kStreamStart;
  return static_cast<size_t>(st.st_size);
}

}  // namespace internal

base::Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, Flush flush) {
  // The temporary is beside `path`, so the rename stays within one file system.
  const std::string tmp = TemporaryName(path);
  base::Error err = [&]() -> base::Error {
    // O_EXCL means an existing file is never written through; each failing step returns, and
    // ScopedFd closes the descriptor.
    ORRA_ASSIGN_OR_RETURN(ScopedFd fd, CreateNew(tmp, mode));
    ORRA_RETURN_IF_ERROR(WriteAll(fd.get(), bytes, tmp));
    if (flush == Flush::kToDisk) ORRA_RETURN_IF_ERROR(Sync(fd.get(), tmp));
    ORRA_RETURN_IF_ERROR(fd.Close(tmp));
    return RenameFile(tmp, path);
  }();
  if (err.failed()) {
    RemoveFile(tmp).IgnoreError();  // may not exist; the error that counts is `err`
    return err;
  }
  // Flush::kNo also skips syncing the folder.
  if (flush == Flush::kNo) return {};
  // The rename reaches the disk with its folder. The new content is in place already, so a
  // failure here is not reported: callers would otherwise believe the old value still holds.
  if (auto folder = Open(FolderOf(path), O_RDONLY | O_DIRECTORY, 0)) {
    Sync(folder->get(), FolderOf(path)).IgnoreError();
  }
  return {};
}

base::Result<FileStatus> GetFileStatus(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so this describes the file a link points to.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  return ToStatus(st);
}

base::Result<FileStatus> GetFileStatus(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("stat {}", name), errno));
  }
  return ToStatus(st);
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::ErrnoError("remove " + path, errno);
  return {};
}

base::Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::ErrnoError(fmt::format("rename {} {}", from, to), errno);
  }
  return {};
}

base::Error MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return base::ErrnoError("mkdir " + path, errno);
  return {};
}

base::Error SetMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::ErrnoError("chmod " + path, errno);
  return {};
}

base::Error InstallAsStandardError(int fd) {
  // dup2 points descriptor 2 at `fd`; the caller keeps `fd`.
  if (::dup2(fd, STDERR_FILENO) < 0) return base::ErrnoError("dup2", errno);
  return {};
}

ScopedStdoutToStderr::ScopedStdoutToStderr() {
  // Text already buffered for standard output is flushed so it reaches the original output before
  // the switch.
  std::fflush(stdout);
  // A close-on-exec copy of the original output is kept so restore can put it back.
  saved_.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!saved_.is_valid()) {
    error_ = base::ErrnoError("standard output", errno);
  } else if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    error_ = base::ErrnoError("standard output", errno);
    // Dropping the copy on failure makes restore do nothing.
    saved_.reset();
  }
}

ScopedStdoutToStderr::~ScopedStdoutToStderr() { restore(); }

void ScopedStdoutToStderr::restore() {
  // restore works once; the destructor after Print finds nothing to undo.
  if (!saved_.is_valid()) return;
  std::fflush(stdout);
  ::dup2(saved_.get(), STDOUT_FILENO);
  saved_.reset();
}

base::Error ScopedStdoutToStderr::Print(std::string_view text) {
  // Print undoes the redirect first, so the text reaches the real standard output, and the
  // redirect stays undone afterwards.
  restore();
  return WriteAll(STDOUT_FILENO, text, "standard output");
}

// Clears group and other bits from every later creation: mode 0644 becomes 0600.
void RestrictCreationModeToOwner() { ::umask(077); }

ScopedWriteFaultForTesting::ScopedWriteFaultForTesting(std::string_view under, size_t after_bytes,
                                                       int errnum) {
  WriteFault& f = Fault();
  base::MutexLock lock(f.mu);
  f.under = under;
  f.left = after_bytes;
  f.errnum = errnum;
}

ScopedWriteFaultForTesting::~ScopedWriteFaultForTesting() {
  WriteFault& f = Fault();
  base::MutexLock lock(f.mu);
  // Only `left` is cleared; `under` and `errnum` stay but are ignored while it is empty.
  f.left.reset();
}

}  // namespace orra::platform
