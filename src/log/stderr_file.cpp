#include "log/stderr_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace orra::log {

namespace {

std::mutex& StderrMutex() {
  static std::mutex mu;
  return mu;
}

int stderr_fd = -1;  // guarded by StderrMutex()

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Go's time.Time.String() without the monotonic part:
// "2006-01-02 15:04:05.999999999 -0700 MST" (trailing zeros of the fraction dropped).
std::string BannerTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  out += fmt::format(" {}{:02}{:02} {}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60,
                     tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out;
}

// The Linux form of installing a file as the process's standard error.
base::Error RedirectStderrTo(int fd) {
  if (::dup2(fd, STDERR_FILENO) < 0) return base::ErrnoError("dup2", errno);
  return {};
}

}  // namespace

base::Error InitStdErrFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::ErrnoError(fmt::format("open {}", path), errno);
  {
    std::lock_guard lock(StderrMutex());
    if (stderr_fd >= 0) ::close(stderr_fd);
    stderr_fd = fd;
  }
  WriteStderrFile("\n\nInit at " + BannerTime(std::chrono::system_clock::now()) + "\n");
  return RedirectStderrTo(fd);
}

void WriteStderrFile(std::string_view text) {
  std::string bytes(text);
  bytes += "\r\n";
  std::lock_guard lock(StderrMutex());
  WriteAll(stderr_fd >= 0 ? stderr_fd : STDERR_FILENO, bytes);
}

}  // namespace orra::log
