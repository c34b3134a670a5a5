#include "platform/linux/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace orra::platform {
namespace {

using ::testing::StartsWith;

SubprocessRequest Shell(std::string script) {
  return {.program = "/bin/sh", .argv = {"sh", "-c", std::move(script)}, .capture_errors = true};
}

// What the program wrote to its standard error, once it exited with status 0.
std::string ErrorsOf(SubprocessRequest request, std::string_view input = {}) {
  auto child = StartSubprocess(request);
  if (!child) return "start failed: " + child.error().Text();
  if (!input.empty()) {
    EXPECT_TRUE(WriteAll(child->input().get(), input, "input").ok());
  }
  child->input().reset();
  std::string errors = ReadAll(child->errors().get()).value_or("read failed");
  const int status = child->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  return errors;
}

// Each stream and the environment are the ones asked for, not this process's.
TEST(Subprocess, ConnectsWhatTheRequestAsksFor) {
  struct Case {
    const char* name;
    SubprocessRequest request;
    std::string input;
    std::string errors;
  };
  auto with = [](SubprocessRequest r, auto change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"input through the pipe",
       with(Shell("read line; echo \"got $line\" >&2"), [](auto& r) { r.pipe_input = true; }),
       "hello\n", "got hello\n"},
      {"no input pipe reads /dev/null", Shell("readlink /proc/$$/fd/0 >&2"), "", "/dev/null\n"},
      {"output discarded",
       with(Shell("echo \"$(readlink /proc/$$/fd/1)\" >&2"),
            [](auto& r) { r.discard_output = true; }),
       "", "/dev/null\n"},
      {"only the given environment",
       with(Shell("echo \"$ORRA_MARK:${HOME-unset}\" >&2"),
            [](auto& r) { r.env = {"ORRA_MARK=marked"}; }),
       "", "marked:unset\n"},
      {"session of its own",
       with(Shell("test \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ && echo leader >&2"),
            [](auto& r) { r.new_session = true; }),
       "", "leader\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorsOf(c.request, c.input), c.errors);
  }
}

// A signal this thread blocks (the agent blocks its stop signals) stays deliverable to the
// program. The program is not a shell: a shell clears the mask itself.
TEST(Subprocess, StartsWithNoSignalBlocked) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const std::string errors =
      ErrorsOf({.program = "/usr/bin/awk",
                .argv = {"awk", "/SigBlk/ { print > \"/dev/stderr\" }", "/proc/self/status"},
                .capture_errors = true});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(errors, "SigBlk:\t0000000000000000\n");
}

TEST(Subprocess, ReportsTheExitStatus) {
  auto child = StartSubprocess(Shell("exit 3"));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  const int status = child->Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The caller learns why a program did not start, with the errno, instead of a child exiting 127.
TEST(Subprocess, ProgramThatCannotStartIsAnError) {
  struct Case {
    const char* program;
    int code;
  };
  for (const Case& c :
       {Case{"/nonexistent/orra-no-such-program", ENOENT}, Case{"/dev/null", EACCES}}) {
    for (const bool detach : {false, true}) {
      SCOPED_TRACE(std::string(c.program) + (detach ? " detached" : ""));
      auto child = StartSubprocess(
          {.program = c.program, .argv = {"x"}, .new_session = detach, .detach = detach});
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().Code(), c.code);
      EXPECT_THAT(child.error().Text(), StartsWith("exec " + std::string(c.program) + ": "));
    }
  }
  EXPECT_FALSE(StartSubprocess({}).has_value());
}

}  // namespace
}  // namespace orra::platform
