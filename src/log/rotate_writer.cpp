#include "log/rotate_writer.h"

#include <map>

#include "log/stderr_file.h"

namespace orra::log {

RotateLogWriter::~RotateLogWriter() = default;

base::Error RotateLogWriter::OpenLocked() {
  auto fd = platform::OpenForAppend(path_, 0600);
  if (!fd) {
    WriteStderrFile("Failed to open log at '" + path_ + "'");
    return fd.error();
  }
  fd_ = std::move(*fd);
  size_.reset();
  return {};
}

void RotateLogWriter::RotateFilesLocked() {
  // Failures are ignored: the next rotation tries again.
  const auto numbered = [this](int n) { return path_ + "_" + std::to_string(n); };
  platform::RemoveFile(numbered(kRotateKeep)).IgnoreError();
  for (int n = kRotateKeep - 1; n >= 1; --n) {
    platform::RenameFile(numbered(n), numbered(n + 1)).IgnoreError();
  }
  platform::RenameFile(path_, numbered(1)).IgnoreError();
}

base::Error RotateLogWriter::LearnSizeLocked() {
  if (size_) return {};
  auto status = platform::GetFileStatus(fd_.get(), path_);
  if (!status) {
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return status.error();
  }
  size_ = static_cast<int64_t>(status->size);
  return {};
}

base::Result<size_t> RotateLogWriter::Write(std::string_view bytes) {
  base::MutexLock lock(lock_);
  if (!fd_.is_valid()) {
    ORRA_RETURN_IF_ERROR(OpenLocked());
  }
  ORRA_RETURN_IF_ERROR(LearnSizeLocked());
  if (*size_ > kRotateSize) {
    // The descriptor is released even when close reports an error, so the next write reopens.
    if (base::Error err = fd_.Close(path_); err.failed()) {
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return base::Fail(err);
    }
    RotateFilesLocked();
    ORRA_RETURN_IF_ERROR(OpenLocked());
    // A rename that failed leaves the old file in place: its size is asked, not assumed.
    ORRA_RETURN_IF_ERROR(LearnSizeLocked());
  }
  if (base::Error err = platform::WriteAll(fd_.get(), bytes, path_); err.failed()) {
    size_.reset();
    return base::Fail(err);
  }
  *size_ += static_cast<int64_t>(bytes.size());
  return bytes.size();
}

std::shared_ptr<RotateLogWriter> WriterFor(const std::string& path) {
  static base::Mutex mu;
  static std::map<std::string, std::shared_ptr<RotateLogWriter>> writers;
  base::MutexLock lock(mu);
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
  // The text between line feeds goes over whole: a log line has one, at its end.
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    out.append(text.substr(0, nl));
    out += "\r\n";
  }
  out.append(text);
  return out;
}

}  // namespace orra::log
