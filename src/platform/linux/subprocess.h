#pragma once

// Child processes: a program started with an argument vector (never a shell), its standard
// streams connected as asked, and an exec failure reported to the caller instead of lost in the
// child. Both the account tools and the detached installer start this way.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

namespace orra::platform {

struct SubprocessRequest {
  std::string program = {};            // the file to run, a path
  std::vector<std::string> argv = {};  // argv[0] included
  std::vector<std::string> env = {};   // the child's whole environment, "NAME=value"
  // In a session of its own; with `detach` also forked twice, so it is nobody's child here and
  // is never waited for.
  bool new_session = false;
  bool detach = false;
  // Standard input is a pipe the caller writes (Subprocess::input), else /dev/null.
  bool pipe_input = false;
  // Standard output goes to /dev/null, else it is shared with this process.
  bool discard_output = false;
  // Standard error is a pipe the caller reads (Subprocess::errors), else it is shared.
  bool capture_errors = false;
};

// A started child. Signal mask and dispositions start from the defaults, whatever this process
// blocked or caught.
class Subprocess {
 public:
  Subprocess() = default;
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Reaps a child nobody waited for, so none is left behind as a zombie.
  ~Subprocess();

  // The write end of the child's standard input; close it (reset) to send end of file.
  ScopedFd& input() { return input_; }
  // The read end of the child's standard error.
  ScopedFd& errors() { return errors_; }
  // Waits for the child's exit and gives its wait status (as waitpid reports it).
  int Wait();

 private:
  friend base::Result<Subprocess> StartSubprocess(const SubprocessRequest& request);
  pid_t pid_ = -1;  // -1: detached, or already waited for
  ScopedFd input_;
  ScopedFd errors_;
};

// Starts the program; returns once it runs (its exec succeeded) or failed to start, with the
// errno of the failure ("exec <program>: ...").
base::Result<Subprocess> StartSubprocess(const SubprocessRequest& request);

}  // namespace orra::platform
