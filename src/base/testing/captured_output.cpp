/*
 * Sends what the process writes to one descriptor into an unnamed temporary file. The constructor
 * flushes the streams, saves a copy of the descriptor and points the descriptor at the file.
 * restore flushes again and puts the saved descriptor back, once only. Take restores, then reads
 * the whole file from offset 0.
 */
#include "base/testing/captured_output.h"

#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace orra::base::testing {
namespace {

// Writes still buffered in the C and C++ streams belong to whoever owns the descriptor now.
void flushStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

CapturedOutput::CapturedOutput(int fd) : fd_(fd) {
  FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("cannot make a file for captured output");
  // The duplicate keeps the temporary file open after fclose closes the FILE.
  file_ = ::dup(::fileno(file));
  std::fclose(file);
  // Output buffered before the redirect is flushed first, so it still goes to the real descriptor.
  flushStreams();
  saved_ = ::dup(fd_);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, fd_) < 0) {
    throw std::runtime_error("cannot redirect a descriptor to capture its output");
  }
}

CapturedOutput::~CapturedOutput() {
  restore();
  if (file_ >= 0) ::close(file_);
}

void CapturedOutput::restore() {
  // A saved_ of -1 means the descriptor is already back, so the destructor's call after Take does
  // nothing.
  if (saved_ < 0) return;
  flushStreams();
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

std::string CapturedOutput::Take() {
  if (saved_ < 0) return "";
  restore();
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread reads at an explicit offset, because writes have left the file offset at the end.
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace orra::base::testing
