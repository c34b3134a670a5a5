/*
 * Holds the process's standard-error file descriptor behind one mutex. InitStdErrFile opens the
 * file, stores the descriptor, writes a timestamped banner through WriteStderrFile, then installs
 * it as fd 2. Until a file is stored, WriteStderrFile writes to fd 2 directly.
 */
#include "log/stderr_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/mutex.h"
#include "platform/file_system.h"

namespace orra::log {

namespace {

base::Mutex& StderrMutex() {
  static base::Mutex mu;
  return mu;
}

platform::ScopedFd& StderrFd() REQUIRES(StderrMutex()) {
  // Never destroyed, so writes made while static destructors run still find it.
  static auto* fd = new platform::ScopedFd;
  return *fd;
}

// Local date, time with fractional seconds, zone offset and zone name:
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
    // A fraction of 0.120000000 s prints as "120000000" and is trimmed to "12"; a zero fraction
    // adds nothing.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  // An offset of -25200 s gives a = 25200, printed as "-0700".
  const long a = off < 0 ? -off : off;
  out += fmt::format(" {}{:02}{:02} {}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60,
                     tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out;
}

}  // namespace

base::Error InitStdErrFile(const std::string& path) {
  // Owner-only: whatever a library prints to standard error is nobody else's business.
  ORRA_ASSIGN_OR_RETURN(platform::ScopedFd fd, platform::OpenForAppend(path, 0600));
  int installed = -1;
  {
    base::MutexLock lock(StderrMutex());
    StderrFd() = std::move(fd);
    // The number is copied under the lock for use after it is released. The banner is written
    // before the install, through the stored descriptor.
    installed = StderrFd().get();
  }
  WriteStderrFile("\n\nInit at " + BannerTime(std::chrono::system_clock::now()) + "\n");
  return platform::InstallAsStandardError(installed);
}

void WriteStderrFile(std::string_view text) {
  std::string bytes(text);
  // The CR LF is added to a copy before the lock is taken.
  bytes += "\r\n";
  base::MutexLock lock(StderrMutex());
  const int fd = StderrFd().is_valid() ? StderrFd().get() : STDERR_FILENO;
  platform::WriteAll(fd, bytes, "stderr").IgnoreError();  // nowhere left to report a failure
}

}  // namespace orra::log
