#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/acl.h"

namespace orra::platform {
namespace {

base::Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::Errorf("socket path {} is empty or too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Bounds every blocking read and write on `fd`; zero means no bound.
base::Error setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return base::ErrnoError("setsockopt", errno);
  }
  return {};
}

base::Result<uid_t> peerUidOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::ErrnoError("getsockopt SO_PEERCRED", errno));
  }
  return cred.uid;
}

class FdConnection final : public LocalConnection {
 public:
  FdConnection(int fd, uid_t peer) : fd_(fd), peer_(peer) {}
  ~FdConnection() override { Close(); }

  base::Result<size_t> Read(std::span<char> buf, std::stop_token stop) override {
    // Shutting the socket down wakes a blocked recv; the descriptor itself stays valid until
    // Close, so nothing else can be handed the same number meanwhile.
    std::stop_callback wake(stop, [this] { ::shutdown(fd_, SHUT_RDWR); });
    while (true) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (stop.stop_requested()) return base::Fail(base::Error::New("read cancelled"));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return size_t{0};
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return base::Fail(base::Error::New("read: timed out"));
      }
      return base::Fail(base::ErrnoError("read", errno));
    }
  }

  base::Error Write(std::string_view data, std::stop_token stop) override {
    std::stop_callback wake(stop, [this] { ::shutdown(fd_, SHUT_RDWR); });
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (stop.stop_requested()) return base::Error::New("write cancelled");
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Error::New("write: timed out");
        return base::ErrnoError("write", errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  uid_t PeerUid() const override { return peer_; }

  base::Error SetTimeout(std::chrono::milliseconds timeout) override {
    return setTimeouts(fd_, timeout);
  }

  bool PeerClosed() const override {
    if (fd_ < 0) return true;
    pollfd fd{fd_, POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  const uid_t peer_;
};

class SocketListener final : public LocalListener {
 public:
  SocketListener(std::string path, int fd, int lock_fd, int wake_fd, ino_t ino)
      : path_(std::move(path)), fd_(fd), lock_fd_(lock_fd), wake_fd_(wake_fd), ino_(ino) {}

  ~SocketListener() override {
    Close().IgnoreError();
    ::close(fd_);
    ::close(wake_fd_);
  }

  base::Result<std::unique_ptr<LocalConnection>> Accept(std::stop_token stop) override {
    std::stop_callback wake(stop, [this] { Wake(); });
    while (true) {
      if (closed_.load() || stop.stop_requested()) {
        return base::Fail(base::Error::New("accept: use of closed listener"));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("poll", errno));
      }
      if (fds[1].revents != 0) {
        // Woken by Close or a stop (both already visible at the loop head), or by the stop of an
        // earlier call: drain it so a later Accept does not spin.
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      const int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        // The client may have given up between poll and accept.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
          continue;
        }
        return base::Fail(base::ErrnoError("accept", errno));
      }
      auto uid = peerUidOf(cfd);
      if (!uid) {
        ::close(cfd);
        return base::Fail(uid.error());
      }
      return std::unique_ptr<LocalConnection>(std::make_unique<FdConnection>(cfd, *uid));
    }
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    Wake();
    base::Error err;
    // Remove the file only while it is still ours; a successor may already have replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && ::unlink(path_.c_str()) != 0) {
      err = base::ErrnoError("unlink " + path_, errno);
    }
    ::close(lock_fd_);
    return err;
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  const std::string path_;
  const int fd_;
  const int lock_fd_;
  const int wake_fd_;
  const ino_t ino_;
  std::atomic<bool> closed_{false};
};

// Undoes a half-made listener unless released: closes its descriptors, removes its file.
struct ListenGuard {
  int fds[3] = {-1, -1, -1};
  std::string bound_path;
  ~ListenGuard() {
    if (!bound_path.empty()) ::unlink(bound_path.c_str());
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Release() {
    fds[0] = fds[1] = fds[2] = -1;
    bound_path.clear();
  }
};

// Owner read and write, plus an entry for every other uid that may connect; nobody else. Or,
// for a server that checks every peer itself, read and write for everyone.
base::Error grantAccess(const std::string& path, std::span<const uid_t> allowed_uids,
                        SocketReach reach) {
  if (reach == SocketReach::kEveryone) {
    if (::chmod(path.c_str(), 0666) != 0) return base::ErrnoError("chmod " + path, errno);
    return {};
  }
  std::vector<AclEntry> entries = {
      {.tag = AclTag::kOwner, .name = "", .permissions = kAclRead | kAclWrite}};
  for (const uid_t uid : allowed_uids) {
    if (uid == 0 || uid == ::geteuid()) continue;
    // By name where the uid has one, so a numeric account name can never be mistaken for it.
    auto name = LookupAccountName(uid);
    entries.push_back({.tag = AclTag::kUser,
                       .name = name ? *name : std::to_string(uid),
                       .permissions = kAclRead | kAclWrite});
  }
  if (entries.size() == 1) {
    if (::chmod(path.c_str(), 0600) != 0) return base::ErrnoError("chmod " + path, errno);
    return {};
  }
  return SetFileAcl(path, entries);
}

}  // namespace

base::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::string& path,
                                                         std::span<const uid_t> allowed_uids,
                                                         SocketReach reach) {
  auto addr = addressOf(path);
  if (!addr) return base::Fail(addr.error());
  ListenGuard guard;

  // The lock, not the socket file, says whether a live server owns the path: a file left by a
  // dead process is never locked.
  const std::string lock_path = path + ".lock";
  guard.fds[0] = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard.fds[0] < 0) return base::Fail(base::ErrnoError("open " + lock_path, errno));
  if (::flock(guard.fds[0], LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return base::Fail(base::Errorf("listen {}: another server holds the endpoint", path));
    }
    return base::Fail(base::ErrnoError("lock " + lock_path, errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Fail(base::Errorf("listen {}: the path exists and is not a socket", path));
    }
    if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("unlink " + path, errno));
  }

  guard.fds[1] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (guard.fds[1] < 0) return base::Fail(base::ErrnoError("socket", errno));
  if (::bind(guard.fds[1], reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(base::ErrnoError("bind " + path, errno));
  }
  guard.bound_path = path;
  // Nobody can connect before listen(), so setting the access here leaves no open window.
  if (base::Error err = grantAccess(path, allowed_uids, reach); err.failed()) {
    return base::Fail(base::Wrapf(err, "listen {}: {}", path, err));
  }
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + path, errno));
  if (::listen(guard.fds[1], SOMAXCONN) != 0) {
    return base::Fail(base::ErrnoError("listen " + path, errno));
  }
  guard.fds[2] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (guard.fds[2] < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  auto listener =
      std::make_unique<SocketListener>(path, guard.fds[1], guard.fds[0], guard.fds[2], st.st_ino);
  guard.Release();
  return std::unique_ptr<LocalListener>(std::move(listener));
}

base::Result<std::unique_ptr<LocalConnection>> DialLocal(const std::string& path,
                                                         std::chrono::milliseconds timeout) {
  auto addr = addressOf(path);
  if (!addr) return base::Fail(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  // Set before connect: on a Unix socket the send time-out also bounds the connect.
  if (base::Error err = setTimeouts(fd, timeout); err.failed()) {
    ::close(fd);
    return base::Fail(err);
  }
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("connect " + path, err));
  }
  auto uid = peerUidOf(fd);
  if (!uid) {
    ::close(fd);
    return base::Fail(uid.error());
  }
  return std::unique_ptr<LocalConnection>(std::make_unique<FdConnection>(fd, *uid));
}

}  // namespace orra::platform
