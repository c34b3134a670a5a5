/*
 * Runs ArgumentParser on sample argument lists with standard output and standard error captured.
 * The tests check values, flags and operands, the exact --help and --version text, the usage error
 * lines with exit status 2, and the range checks of IntValue.
 */
#include "base/arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testing/captured_output.h"

namespace orra::base {
namespace {

using ::orra::base::testing::CapturedOutput;
using ::testing::HasSubstr;

constexpr std::string_view kHelp = "usage: tool [--name N] [--flag] OPERAND...\n";

// Bundles the parser with the captured output; it is returned through a unique_ptr, so the caller
// gets the parser where it was filled.
struct Parsed {
  std::optional<int> exit;
  std::string out;
  std::string err;
  ArgumentParser parser{"tool", kHelp, "1.2.3-00042"};
};

std::unique_ptr<Parsed> Parse(std::vector<std::string> args) {
  auto parsed = std::make_unique<Parsed>();
  parsed->parser.Options({"--name", "--count"}).Flags({"--flag"});
  std::vector<char*> argv;
  // The pointers borrow from `args`, which lives until this function returns; the parser copies
  // whatever it keeps into its own strings.
  for (std::string& arg : args) argv.push_back(arg.data());
  // Capture starts before Parse so that help text or errors printed by Parse end up in out and
  // err.
  CapturedOutput out(STDOUT_FILENO);
  CapturedOutput err(STDERR_FILENO);
  parsed->exit = parsed->parser.Parse(argv);
  parsed->out = out.Take();
  parsed->err = err.Take();
  return parsed;
}

TEST(ArgumentParserTest, ReadsOptionsFlagsAndOperandsInAnyOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string name;  // "-" when --name is absent
    bool flag;
    std::vector<std::string> operands;
  };
  // In the case beginning with "-", the "-" is an operand and "--" ends the options, so the
  // "--flag" and "-h" after it become operands.
  const Case cases[] = {
      {{}, "-", false, {}},
      {{"a", "--name", "x", "b"}, "x", false, {"a", "b"}},
      {{"--name=x=y", "--flag"}, "x=y", true, {}},
      {{"--name", "--flag"}, "--flag", false, {}},  // a value may look like an option
      {{"--name", ""}, "", false, {}},
      {{"-", "--", "--flag", "-h"}, "-", false, {"-", "--flag", "-h"}},
      {{"--name", "a", "--name", "b"}, "b", false, {}},  // the last one counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = Parse(c.args);
    EXPECT_EQ(parsed->exit, std::nullopt) << parsed->err;
    EXPECT_EQ(parsed->parser.Has("--name") ? parsed->parser.Value("--name") : "-", c.name);
    EXPECT_EQ(parsed->parser.Has("--flag"), c.flag);
    EXPECT_EQ(parsed->parser.operands(), c.operands);
  }
}

TEST(ArgumentParserTest, AnswersHelpAndVersionOnStandardOutput) {
  // In the case with "a", the operand "a" is read first; -h then returns before "--bogus" is
  // looked at, so no error is printed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, std::string(kHelp)},
      {{"a", "-h", "--bogus"}, std::string(kHelp)},  // help wins over what follows
      {{"--version"}, "tool 1.2.3-00042\n"},
  };
  for (const auto& [args, out] : cases) {
    auto parsed = Parse(args);
    EXPECT_EQ(parsed->exit, 0);
    EXPECT_EQ(parsed->out, out);
    EXPECT_EQ(parsed->err, "");
  }
}

TEST(ArgumentParserTest, UsageErrorsGoToStandardErrorWithExitTwo) {
  // "--bogus=1" is reported without its value, and "-x" fails because a single dash is only
  // special for "-h".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "tool: unknown option --bogus\n"},
      {{"--bogus=1"}, "tool: unknown option --bogus\n"},
      {{"-x"}, "tool: unknown option -x\n"},
      {{"a", "--name"}, "tool: --name needs a value\n"},
      {{"--flag=yes"}, "tool: --flag takes no value\n"},
  };
  for (const auto& [args, first_line] : cases) {
    auto parsed = Parse(args);
    EXPECT_EQ(parsed->exit, kExitUsage);
    EXPECT_EQ(parsed->out, "");
    EXPECT_EQ(parsed->err, first_line + "Try 'tool --help' for more information.\n");
  }
}

TEST(ArgumentParserTest, IntValueKeepsToItsRange) {
  const struct {
    std::vector<std::string> args;
    std::optional<int64_t> value;
  } cases[] = {
      {{}, 7},
      {{"--count", "3"}, 3},
      {{"--count", "10"}, 10},
      {{"--count", "11"}, std::nullopt},
      {{"--count", "0"}, std::nullopt},
      {{"--count", "3x"}, std::nullopt},
      {{"--count", ""}, std::nullopt},
  };
  // The range is 1 to 10 with a default of 7: 0 and 11 fall outside it, and "3x" and "" don't
  // parse.
  for (const auto& c : cases) {
    auto parsed = Parse(c.args);
    // Captures only around IntValue, which reports its own usage error after Parse has succeeded.
    CapturedOutput captured(STDERR_FILENO);
    EXPECT_EQ(parsed->parser.IntValue("--count", 7, 1, 10), c.value);
    const std::string err = captured.Take();
    if (c.value) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr("tool: --count needs a whole number from 1 to 10\n"));
    }
  }
}

}  // namespace
}  // namespace orra::base
