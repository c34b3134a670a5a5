/*
 * Runs the built account tool as a child process through the shell against a simulated machine
 * file, and checks its exit codes and output. The tool helper builds one shell command per call,
 * points --backend at the machine file and reads standard output and standard error through one
 * pipe. Within a test, the tool calls must run in order, because each call works on the file state
 * that the earlier calls wrote. The tests then compare the tool's listing and detail output, or
 * the raw file bytes, with the expected text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "accounts/testing/simulated_machine.h"

namespace {

using ::testing::HasSubstr;

// Result of one tool run: status is the child's exit code, or -1 when popen failed or the child
// did not exit normally.
struct ToolRun {
  int status;
  std::string output;  // standard output and standard error
};

// The tool with a simulated machine; arguments are single-quoted for the shell that popen uses.
ToolRun tool(const std::string& machine, const std::string& args) {
  // The machine path is single-quoted after the simulated: prefix, while args are passed in as
  // shell text that is already quoted; 2>&1 merges standard error into the pipe, so output holds
  // both streams in the order they were written.
  const std::string command =
      std::string(ORRA_ACCOUNTS_TOOL) + " --backend 'simulated:" + machine + "' " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose waits for the child and returns its wait status; WIFEXITED and WEXITSTATUS turn that
  // into an exit code, and death by a signal gives -1.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Stages a machine and then force-renames alice to the name bob, which is already taken. The
// expected listing shows alice holding the name bob, and the old bob moved to bob-1, still
// disabled, with its session gone.
TEST(OrraAccountsToolTest, StagesAMachineAndShowsIt) {
  orra::accounts::testing::SimulatedMachineFile machine;
  const std::string file = machine.api().path();
  ASSERT_EQ(tool(file, "init PC-7").status, 0);
  ASSERT_EQ(tool(file, "add alice 'Alice A' administrator").status, 0);
  ASSERT_EQ(tool(file, "add bob").status, 0);
  ASSERT_EQ(tool(file, "add-session bob 3").status, 0);
  ASSERT_EQ(tool(file, "set-enabled bob false").status, 0);
  ToolRun renamed = tool(file, "force-rename alice bob");
  EXPECT_EQ(renamed.status, 0) << renamed.output;
  EXPECT_EQ(renamed.output, "") << "the account logic's log lines stay out of the answer";

  ToolRun list = tool(file, "list");
  EXPECT_EQ(list.status, 0);
  // Listing lines hold the name, enabled state, privilege and full name, separated by tabs, one
  // account per line; an empty full name still leaves its trailing tab.
  EXPECT_EQ(list.output, "bob\tenabled\tadministrator\tAlice A\nbob-1\tdisabled\tgeneral\t\n");
  EXPECT_EQ(tool(file, "show bob-1").output,
            "name: bob-1\nfull name: \nenabled: false\nprivilege: general\n");
  EXPECT_TRUE(machine.Load().sessions.empty()) << "the moved account was signed out";
  EXPECT_EQ(machine.Load().computer_name, "PC-7");
}

// A refused or malformed command must leave the machine file byte for byte as it was: before is
// captured after the only successful staging step and compared after the failures. Refusals give
// 1, and the bad yes/no value maybe is expected to give 2.
TEST(OrraAccountsToolTest, RefusalsAndMistakesExitNonZeroWithAReason) {
  orra::accounts::testing::SimulatedMachineFile machine;
  const std::string file = machine.api().path();
  ASSERT_EQ(tool(file, "add-system root").status, 0);
  const std::string before = machine.Bytes();
  ToolRun system = tool(file, "set-enabled root false");
  EXPECT_EQ(system.status, 1);
  EXPECT_THAT(system.output, HasSubstr("root is a system account"));
  // -- ends option parsing, so -rf reaches the tool as a name, which the tool then refuses because
  // of its leading dash.
  ToolRun bad = tool(file, "add -- '-rf'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.output, HasSubstr("starts with '-'"));
  EXPECT_EQ(tool(file, "set-admin alice maybe").status, 2);
  EXPECT_EQ(machine.Bytes(), before);
  // A path inside the test folder that was never created.
  ToolRun unknown = tool(machine.dir() + "/missing.json", "list");
  EXPECT_EQ(unknown.status, 0) << "a missing machine file is an empty machine";
}

}  // namespace

namespace {

// Writes a passwd-style snapshot with one valid line and one broken line. The command prints only
// the valid entry, separated by tabs, so a broken line is skipped rather than failing the run. A
// snapshot path that does not exist gives 1 and names the path.
TEST(OrraAccountsToolTest, DirectoryShowsTheSnapshotNssAnswersFrom) {
  orra::accounts::testing::SimulatedMachineFile machine;
  const std::string snapshot = machine.dir() + "/directory-users";
  FILE* file = std::fopen(snapshot.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("zoe:70001:70001:Zoe Z:/home/zoe:/bin/bash\nbroken line\n", file);
  std::fclose(file);
  ToolRun shown = tool(machine.api().path(), "directory '" + snapshot + "'");
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.output, "zoe\t70001\t70001\tZoe Z\t/home/zoe\t/bin/bash\n");
  ToolRun missing = tool(machine.api().path(), "directory '" + snapshot + ".gone'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.output, HasSubstr(".gone"));
}

}  // namespace
