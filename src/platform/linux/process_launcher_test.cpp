/*
 * Tests StartInNewSession by running a shell script that writes its session id, its parent pid and
 * an environment variable to a file. The test then checks that the script ran in another session,
 * was not the test process's child and saw the extra variable. It also checks that a missing
 * program, a non-executable file and an empty argv all fail.
 */
#include "platform/linux/process_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"

namespace orra::platform {
namespace {

using ::orra::base::testing::IsOk;

// Polls the file until it contains "end", which the script writes last, and returns the text seen
// then.
std::string ReadWhenComplete(const std::string& path) {
  std::string text;
  base::testing::Eventually([&] {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
    return text.find("end") != std::string::npos;
  });
  return text;
}

// The program runs outside the agent's session and process tree, with the extra environment.
TEST(StartInNewSession, ProgramRunsDetachedWithItsEnvironment) {
  const base::testing::TempFolder folder("orra-launcher");
  const std::string out = folder.File("out");
  // "sh" is passed as $0, so $1 is the output path. The script writes to "$1.tmp" and renames it,
  // so the final file appears complete.
  ASSERT_THAT(StartInNewSession({{"sh", "-c",
                                  "echo \"$(ps -o sid= -p $$) $(ps -o ppid= -p $$) $ORRA_MARK\" "
                                  "> \"$1.tmp\"; echo end >> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
                                  "sh", out},
                                 {"ORRA_MARK=marked"}}),
              IsOk());
  std::istringstream fields(ReadWhenComplete(out));
  long sid = 0, ppid = 0;
  std::string mark;
  fields >> sid >> ppid >> mark;
  // A new session gives a different session id.
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  // The program is detached, so the test process is not its parent.
  EXPECT_NE(ppid, static_cast<long>(::getpid()));
  EXPECT_EQ(mark, "marked");
}

TEST(StartInNewSession, ProgramThatCannotStartIsAnError) {
  base::Error missing = StartInNewSession({{"orra-no-such-program-here"}, {}});
  EXPECT_TRUE(missing.failed());
  // The name contains a slash, so it is used as given. Starting it then fails with EACCES because
  // /dev/null is not executable.
  base::Error not_executable = StartInNewSession({{"/dev/null"}, {}});
  EXPECT_TRUE(not_executable.failed());
  EXPECT_EQ(not_executable.Code(), EACCES);
  // An empty argv is rejected before any lookup.
  EXPECT_TRUE(StartInNewSession({}).failed());
}

}  // namespace
}  // namespace orra::platform
