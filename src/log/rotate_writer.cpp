#include "log/rotate_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>

#include "log/stderr_file.h"

namespace orra::log {

RotateLogWriter::~RotateLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error RotateLogWriter::OpenLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int err = errno;
    WriteStderrFile("Failed to open log at '" + path_ + "'");
    return base::ErrnoError("open " + path_, err);
  }
  return {};
}

void RotateLogWriter::RotateFilesLocked() {
  // Failures are ignored: the next rotation tries again.
  const auto numbered = [this](int n) { return path_ + "_" + std::to_string(n); };
  std::remove(numbered(kRotateKeep).c_str());
  for (int n = kRotateKeep - 1; n >= 1; --n) {
    std::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  }
  std::rename(path_.c_str(), numbered(1).c_str());
}

base::Result<size_t> RotateLogWriter::Write(std::string_view bytes) {
  std::lock_guard lock(lock_);
  if (fd_ < 0) {
    if (base::Error err = OpenLocked(); err.failed()) return base::Fail(err);
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return base::Fail(base::ErrnoError("stat " + path_, err));
  }
  if (st.st_size > kRotateSize) {
    // close() releases the descriptor even when it reports an error, so the next write reopens.
    const int closed = ::close(fd_);
    const int err = errno;
    fd_ = -1;
    if (closed != 0) {
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return base::Fail(base::ErrnoError("close " + path_, err));
    }
    RotateFilesLocked();
    if (base::Error err = OpenLocked(); err.failed()) return base::Fail(err);
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("write " + path_, errno));
    written += static_cast<size_t>(n);
  }
  return written;
}

std::shared_ptr<RotateLogWriter> WriterFor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<RotateLogWriter>> writers;
  std::lock_guard lock(mu);
  auto& writer = writers[path];
  if (!writer) writer = std::make_shared<RotateLogWriter>(path);
  return writer;
}

CrlfStep ToCRLF(std::string_view src, std::span<char> dst) {
  CrlfStep step;
  while (step.consumed < src.size() && step.produced < dst.size()) {
    const char c = src[step.consumed];
    if (c == '\n') {
      if (dst.size() - step.produced < 2) break;  // never split the pair
      dst[step.produced++] = '\r';
    }
    dst[step.produced++] = c;
    ++step.consumed;
  }
  return step;
}

std::string ToCRLFText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::array<char, 4096> buf;
  while (!text.empty()) {
    const CrlfStep step = ToCRLF(text, buf);
    out.append(buf.data(), step.produced);
    text.remove_prefix(step.consumed);
  }
  return out;
}

}  // namespace orra::log
