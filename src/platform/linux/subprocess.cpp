#include "platform/linux/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orra::platform {
namespace {

struct Pipe {
  ScopedFd read;
  ScopedFd write;
};

base::Result<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  return Pipe{ScopedFd(ends[0]), ScopedFd(ends[1])};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The rest runs in the child between fork and exec: async-signal-safe calls only.

[[noreturn]] void reportAndExit(int report) {
  const int failure = errno;
  (void)!::write(report, &failure, sizeof failure);
  ::_exit(127);
}

void moveTo(int fd, int target) {
  if (fd < 0) return;
  // dup2 onto itself would leave close-on-exec set, and the stream closed in the program.
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

struct ChildFds {
  int input = -1;
  int output = -1;
  int errors = -1;
  int report = -1;
};

[[noreturn]] void runChild(const SubprocessRequest& request, char* const* argv, char* const* envp,
                           const ChildFds& fds) {
  if (request.new_session) ::setsid();
  if (request.detach) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) reportAndExit(fds.report);
    if (grandchild > 0) ::_exit(0);  // the grandchild is adopted by init
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  moveTo(fds.input, STDIN_FILENO);
  moveTo(fds.output, STDOUT_FILENO);
  moveTo(fds.errors, STDERR_FILENO);
  ::execve(request.program.c_str(), argv, envp);
  reportAndExit(fds.report);
}

}  // namespace

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      errors_(std::move(other.errors_)) {}

Subprocess::~Subprocess() {
  input_.reset();
  errors_.reset();
  Wait();
}

int Subprocess::Wait() {
  int status = 0;
  if (pid_ <= 0) return status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

base::Result<Subprocess> StartSubprocess(const SubprocessRequest& request) {
  if (request.program.empty() || request.argv.empty()) {
    return base::Fail(base::Error::New("no program to start"));
  }
  // Everything the child needs is made before fork: it may not allocate.
  std::vector<std::string> args = request.argv;
  std::vector<std::string> env = request.env;
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  Subprocess child;
  ScopedFd input;
  ScopedFd output;
  ScopedFd errors;
  if (request.pipe_input) {
    ORRA_ASSIGN_OR_RETURN(Pipe in, makePipe());
    input = std::move(in.read);
    child.input_ = std::move(in.write);
  } else {
    ORRA_ASSIGN_OR_RETURN(input, OpenForRead("/dev/null"));
  }
  if (request.discard_output) {
    ORRA_ASSIGN_OR_RETURN(output, OpenWithFlags("/dev/null", O_WRONLY, 0));
  }
  if (request.capture_errors) {
    ORRA_ASSIGN_OR_RETURN(Pipe err, makePipe());
    errors = std::move(err.write);
    child.errors_ = std::move(err.read);
  }
  // Closed on exec: end of file on it means the program runs; otherwise it carries the errno.
  ORRA_ASSIGN_OR_RETURN(Pipe report, makePipe());

  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::ErrnoError("fork", errno));
  if (pid == 0) {
    runChild(request, argv.data(), envp.data(),
             {input.get(), output.get(), errors.get(), report.write.get()});
  }
  child.pid_ = pid;
  report.write.reset();
  input.reset();
  output.reset();
  errors.reset();
  int failure = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  // A detached program's first parent exits as soon as it has forked.
  if (request.detach) child.Wait();
  if (n == static_cast<ssize_t>(sizeof failure)) {
    return base::Fail(base::ErrnoError("exec " + request.program, failure));
  }
  return child;
}

}  // namespace orra::platform
