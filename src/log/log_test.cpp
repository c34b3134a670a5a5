#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/testing/captured_output.h"
#include "base/testing/temp_folder.h"
#include "base/text.h"
#include "log/components.h"
#include "log/entry_sink.h"
#include "log/hook.h"
#include "log/logger.h"
#include "log/read_file.h"
#include "log/report_clock.h"
#include "log/rotate_writer.h"
#include "log/stderr_file.h"
#include "log/testing/log_sink.h"
#include "platform/testing/scoped_umask.h"

namespace orra::log {
namespace {

// The loggers and their redirection are process-wide and redirected once per process, as the
// agent does; ctest runs each test in its own process. Run in one process, the tests hold in
// their declared order only.

namespace fs = std::filesystem;
using ::orra::base::testing::CapturedOutput;
using ::orra::base::testing::TempFolder;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) { return ReadWholeFile(path).value_or(""); }

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

std::chrono::system_clock::time_point Utc(int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(seconds(unix_seconds));
}

// Declared first: it needs a process in which no reset has happened yet.
TEST(LoggerTest, BeforeResetWritesInfoToStandardOutput) {
  Logger& logger = New("lib_early");
  CapturedOutput out(STDOUT_FILENO);
  ORRA_INFO(logger, "hello {}", 1);
  ORRA_DEBUG(logger, "hidden");
  const std::string text = out.Take();
  EXPECT_THAT(text, HasSubstr("level=info msg=\"hello 1\" func=TestBody file=\"log_test.cpp:"));
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
  EXPECT_THAT(text, Not(HasSubstr("\r\n")));
}

// The registry knows every component of the agent before any of them logs, so a level file can
// be written for all of them.
TEST(LoggerTest, EveryAgentComponentIsListedBeforeItLogs) {
  const std::vector<std::string> listed = Components();
  for (std::string_view component : kAgentComponents) {
    EXPECT_THAT(listed, Contains(std::string(component)));
  }
  Logger& later = New("lib_listed_later");
  EXPECT_THAT(Components(), Contains(later.component()));
}

// Tests read what was logged from a sink in memory; while one is installed standard output
// stays quiet, and the sink it replaced collects again once it goes away.
TEST(LoggerTest, ASinkCollectsEveryLoggersEntriesInOrderAndNests) {
  Logger& first = New("lib_sink_first");
  Logger& second = New("lib_sink_second");
  CapturedOutput out(STDOUT_FILENO);
  testing::ScopedLogSink outer;
  ORRA_INFO(first, "one");
  {
    testing::ScopedLogSink inner;
    ORRA_INFO(second, "two");
    ORRA_DEBUG(second, "below the level");
    EXPECT_THAT(inner.Text(), HasSubstr("msg=two"));
    EXPECT_THAT(inner.Text(), Not(HasSubstr("one")));
    EXPECT_THAT(inner.Text(), Not(HasSubstr("below the level")));
  }
  ORRA_WARN(second, "three");
  EXPECT_THAT(outer.Text(), MatchesRegex("[^\n]*msg=one[^\n]*\n[^\n]*msg=three[^\n]*\n"));
  EXPECT_EQ(out.Take(), "");
}

TEST(FormatLineTest, LayoutAndQuoting) {
  SetZone("UTC");
  const auto t = Utc(1709296496);  // 2024-03-01T12:34:56Z
  const std::string head = "time=\"2024-03-01T12:34:56Z\" ";
  struct Case {
    Level level;
    std::string msg;
    std::string want_middle;
  } cases[] = {
      {Level::kInfo, "Started", "level=info msg=Started"},
      {Level::kWarning, "two words", "level=warning msg=\"two words\""},
      {Level::kError, "a-b.c_d/e^f+g@h09", "level=error msg=a-b.c_d/e^f+g@h09"},
      {Level::kDebug, "say \"hi\" \\ now", "level=debug msg=\"say \\\"hi\\\" \\\\ now\""},
      {Level::kTrace, "line1\nline2\ttab", "level=trace msg=\"line1\\nline2\\ttab\""},
      {Level::kFatal, "caf\xc3\xa9", "level=fatal msg=\"caf\xc3\xa9\""},
      {Level::kPanic, "x=y", "level=panic msg=\"x=y\""},
      {Level::kInfo, "", "level=info"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(t, c.level, c.msg, "run", "service.cpp", 42),
              head + c.want_middle + " func=run file=\"service.cpp:42\"\n")
        << c.msg;
  }
}

TEST(FormatLineTest, LocalTimeCarriesZoneOffset) {
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_THAT(FormatLine(Utc(1709296496), Level::kInfo, "x", "f", "a.cpp", 1),
              HasSubstr("time=\"2024-03-01T13:34:56+01:00\" "));
  SetZone("UTC");
}

TEST(FormatLineTest, ShortFunctionName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"run", "run"},
      {"orra::agent::Service::run", "run"},
      {"lib/handler.(*UserHandler).Handle", "Handle"},
      {"operator()", "operator()"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortFunctionName(in), want) << in;
}

TEST(LevelFileTest, ParsesOnlyWholeNameEqualsIntegerLines) {
  const std::map<std::string, int> got = ParseLevelFile(
      "lib_websocket=5\n"
      "lib_db=5\r\n"    // carriage return: not an integer
      "=6\n"            // entry point's logger
      "lib_ipc= 5\n"    // space around the number
      "lib_user=5=6\n"  // three parts
      "lib_crypto=debug\n"
      "no equals sign\n"
      "lib_system=+2\n"
      "lib_updater=3\n"
      "lib_updater=1\n"  // later line wins
      "\n");
  const std::map<std::string, int> want = {
      {"lib_websocket", 5}, {"", 6}, {"lib_system", 2}, {"lib_updater", 1}};
  EXPECT_EQ(got, want);
}

TEST(LoggerTest, ResetAppliesLevelFileAndRedirectsToCrlfFile) {
  TempFolder dir;
  SetZone("UTC");
  WriteText(dir.File("component.debug"), "lib_ws_test=5\nlib_cr_test=5\r\n=5\n");
  Logger& ws = New("lib_ws_test");
  Logger& cr = New("lib_cr_test");
  Logger& entry = New("");
  Logger& own = NewWithPath("lib_own_test", dir.File("own.log"));
  ResetLogPathAndLogLevel(dir.File("service.log"), dir.File("component.debug"));
  Logger& late = New("lib_ws_test");  // created after the reset, like a lazily made module logger
  Logger& late_other = New("lib_late_test");

  ORRA_DEBUG(ws, "Connection Info '{}'", "a");
  ORRA_DEBUG(cr, "cr debug");
  ORRA_INFO(cr, "cr info");
  ORRA_DEBUG(entry, "entry debug");
  ORRA_DEBUG(late, "late debug");
  ORRA_DEBUG(late_other, "late other debug");
  ORRA_INFO(late_other, "late other info");
  ORRA_INFO(own, "own info");

  EXPECT_EQ(ws.level(), Level::kDebug);
  EXPECT_EQ(cr.level(), Level::kInfo);
  EXPECT_EQ(late.path(), dir.File("service.log"));
  const std::string log = Read(dir.File("service.log"));
  EXPECT_THAT(log, HasSubstr("level=debug msg=\"Connection Info 'a'\" func=TestBody"));
  EXPECT_THAT(log, HasSubstr("msg=\"entry debug\""));
  EXPECT_THAT(log, HasSubstr("msg=\"late debug\""));
  EXPECT_THAT(log, HasSubstr("msg=\"cr info\""));
  EXPECT_THAT(log, HasSubstr("msg=\"late other info\""));
  EXPECT_THAT(log, Not(HasSubstr("cr debug")));
  EXPECT_THAT(log, Not(HasSubstr("late other debug")));
  EXPECT_THAT(log, Not(HasSubstr("own info")));
  EXPECT_THAT(Read(dir.File("own.log")), HasSubstr("msg=\"own info\""));

  // Every line ends in CR LF, and there is no bare LF.
  const std::vector<std::string> lines = base::Split(log, "\n");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), "");
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("\r")) << lines[i];
  }
}

// Modules that share a component name ("lib_crypto", "lib_service") share its one logger, so a
// level file line reaches every module of that component and the list holds no double.
TEST(LoggerTest, OneLoggerPerComponentName) {
  TempFolder dir;
  SetZone("UTC");
  // Redirected first, so the logger's file is this test's whatever ran before in the process.
  ResetLogPathAndLogLevel(dir.File("service.log"), dir.File("component.debug"));
  Logger& first = New("lib_shared_test");
  Logger& second = New("lib_shared_test");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.level(), Level::kInfo);
  WriteText(dir.File("component.debug"), "lib_shared_test=5\n");
  ResetLogPathAndLogLevel(dir.File("service.log"), dir.File("component.debug"));
  Logger& after_reset = New("lib_shared_test");
  EXPECT_EQ(&after_reset, &first);
  EXPECT_EQ(first.level(), Level::kDebug);
  EXPECT_NE(&New("lib_other_test"), &first);

  ORRA_DEBUG(second, "shared debug");
  EXPECT_THAT(Read(dir.File("service.log")), HasSubstr("msg=\"shared debug\""));
}

TEST(CrlfTest, TurnsEveryLineFeedIntoPair) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "a"},
      {"a\n", "a\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"a\r\nb", "a\r\r\nb"},
      {std::string(5000, 'x') + "\n", std::string(5000, 'x') + "\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToCRLFText(in), want);
}

TEST(CrlfTest, NeverSplitsPairAcrossBuffers) {
  char one[1];
  EXPECT_EQ(ToCRLF("\n", one).produced, 0u);  // asks for more room instead
  const std::string in = "ab\n\ncd\ne\n";
  for (size_t room = 2; room <= 5; ++room) {
    std::string out;
    std::string_view rest = in;
    std::vector<char> buf(room);
    while (!rest.empty()) {
      const CrlfStep step = ToCRLF(rest, buf);
      ASSERT_GT(step.consumed, 0u);
      const std::string chunk(buf.data(), step.produced);
      EXPECT_FALSE(chunk.ends_with("\r")) << "room " << room;
      out += chunk;
      rest.remove_prefix(step.consumed);
    }
    EXPECT_EQ(out, "ab\r\n\r\ncd\r\ne\r\n");
  }
}

TEST(RotateLogWriterTest, RotatesOnlyWhenLargerThanOneMiB) {
  TempFolder dir;
  const std::string path = dir.File("service.log");
  WriteText(path, std::string(kRotateSize, 'a'));
  RotateLogWriter writer(path);
  ASSERT_TRUE(writer.Write("at limit\n"));
  EXPECT_FALSE(fs::exists(path + "_1"));  // exactly 1 MiB before the write: no rotation

  for (int n = 1; n <= kRotateKeep; ++n)
    WriteText(path + "_" + std::to_string(n), fmt::format("old{}", n));
  ASSERT_TRUE(writer.Write("next\n"));
  EXPECT_EQ(Read(path), "next\n");
  EXPECT_EQ(fs::file_size(path + "_1"), static_cast<uintmax_t>(kRotateSize) + 9);
  EXPECT_EQ(Read(path + "_2"), "old1");
  EXPECT_EQ(Read(path + "_16"), "old15");  // the old _16 is gone
  EXPECT_FALSE(fs::exists(path + "_17"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RotateLogWriterTest, OpenFailureGoesToStderrFileAndNextWriteRetries) {
  TempFolder dir;
  CapturedOutput keep_stderr(STDERR_FILENO);  // InitStdErrFile takes over fd 2
  ASSERT_TRUE(InitStdErrFile(dir.File("stderr.txt")).ok());
  const std::string path = dir.File("missing/service.log");
  RotateLogWriter writer(path);
  EXPECT_FALSE(writer.Write("lost\n"));
  fs::create_directory(dir.File("missing"));
  EXPECT_TRUE(writer.Write("kept\n"));
  EXPECT_EQ(Read(path), "kept\n");
  ::write(STDERR_FILENO, "raw\n", 4);  // fd 2 now is the standard error file

  const std::string err = Read(dir.File("stderr.txt"));
  EXPECT_TRUE(std::regex_match(
      err, std::regex("\n\nInit at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])? "
                      "[-+]\\d{4} \\S+\n\r\n"
                      "Failed to open log at '" +
                      path + "'\r\nraw\n")))
      << err;
}

TEST(StderrFileTest, NewFileIsOwnerOnlyWhateverTheCreationMask) {
  TempFolder dir;
  CapturedOutput keep_stderr(STDERR_FILENO);
  {
    platform::testing::ScopedUmask no_mask(0);  // nothing but the code narrows the mode
    ASSERT_TRUE(InitStdErrFile(dir.File("stderr.txt")).ok());
  }
  EXPECT_EQ(fs::status(dir.File("stderr.txt")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StderrFileTest, InitFailsWhenFileCannotBeOpened) {
  TempFolder dir;
  EXPECT_FALSE(InitStdErrFile(dir.File("no/such/stderr.txt")).ok());
}

// Many threads, two loggers on one file, several rotations: every entry arrives exactly once
// and whole.
TEST(LoggerTest, ConcurrentWritersAcrossRotationLoseAndInterleaveNothing) {
  TempFolder dir;
  const std::string path = dir.File("service.log");
  Logger& a = NewWithPath("lib_a_test", path);
  Logger& b = NewWithPath("lib_b_test", path);
  ResetLogPathAndLogLevel(dir.File("unused.log"), dir.File("component.debug"));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2500;
  const std::string pad(60, 'p');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger& l = t % 2 ? a : b;
        for (int i = 0; i < kPerThread; ++i) ORRA_INFO(l, "entry {} {} {}", t, i, pad);
      });
    }
  }
  const std::regex line_re(
      "time=\"[^\"]+\" level=info msg=\"entry (\\d+) (\\d+) p{60}\" func=\"operator\\(\\)\" "
      "file=\"log_test.cpp:\\d+\"\r");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const std::string& name : {path, path + "_1", path + "_2", path + "_3", path + "_4"}) {
    if (!fs::exists(name)) continue;
    ++files;
    const std::vector<std::string> lines = base::Split(Read(name), "\n");
    EXPECT_EQ(lines.back(), "");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i];
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << lines[i];
    }
  }
  EXPECT_GE(files, 3);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

class FakeNow {
 public:
  ReportClock::NowFn Fn() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  ReportClock::Clock::time_point now() const { return now_; }

 private:
  ReportClock::Clock::time_point now_ = Utc(1700000000);
};

TEST(ReportClockTest, WaitsTenSecondsAndThenOneDayBetweenReports) {
  FakeNow now;
  ReportClock clock(now.Fn());
  EXPECT_FALSE(clock.NeedReport());  // nothing fired

  clock.NotifyErrorFired();
  now.Advance(seconds(5));
  EXPECT_FALSE(clock.NeedReport());
  clock.NotifyErrorFired();  // a later error does not move the first one
  now.Advance(seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(clock.NeedReport());
  now.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(clock.NeedReport());  // first report: no 24 h wait

  clock.SetLastErrorSent(now.now());
  EXPECT_FALSE(clock.NeedReport());
  clock.NotifyErrorFired();
  now.Advance(hours(24) - seconds(1));
  EXPECT_FALSE(clock.NeedReport());
  now.Advance(seconds(1));
  EXPECT_TRUE(clock.NeedReport());
}

// The wall clock set back (by hand, by a time sync, a restored snapshot): the waits count from
// when the jump was seen, not from times that now lie in the future, so reports resume after at
// most one day instead of after the length of the jump.
TEST(ReportClockTest, ClockSetBackDelaysReportsByAtMostTheUsualWaits) {
  FakeNow now;
  ReportClock clock(now.Fn());
  clock.NotifyErrorFired();
  now.Advance(seconds(10));
  ASSERT_TRUE(clock.NeedReport());
  clock.SetLastErrorSent(now.now());

  now.Advance(-hours(24 * 365));
  clock.NotifyErrorFired();
  EXPECT_FALSE(clock.NeedReport());  // the day since the last report starts now
  now.Advance(hours(24));
  EXPECT_TRUE(clock.NeedReport());

  // Set back between the first error and its report: ten seconds from the jump.
  ReportClock fresh(now.Fn());
  fresh.NotifyErrorFired();
  now.Advance(-hours(24 * 30));
  EXPECT_FALSE(fresh.NeedReport());
  now.Advance(seconds(10));
  EXPECT_TRUE(fresh.NeedReport());
}

TEST(ReportClockTest, HookArmsClockOnErrorEntriesOnly) {
  TempFolder dir;
  FakeNow now;
  ReportClock clock(now.Fn());
  const ScopedReportClockHook hook(clock);
  Logger& logger = NewWithPath("lib_hook_test", dir.File("service.log"));
  logger.SetLevel(Level::kTrace);
  CapturedOutput out(STDOUT_FILENO);  // in case no reset redirected it
  ORRA_WARN(logger, "warned");
  ORRA_INFO(logger, "informed");
  now.Advance(seconds(10));
  EXPECT_FALSE(clock.NeedReport());
  ORRA_ERROR(logger, "failed");
  now.Advance(seconds(10));
  EXPECT_TRUE(clock.NeedReport());
  clock.SetLastErrorSent(now.now());
  EXPECT_FALSE(clock.NeedReport());

  // One clock at a time: the newest attachment takes the entries, the one it replaced is back
  // when it goes, and a detached clock is armed no more.
  ReportClock outer(now.Fn()), inner(now.Fn()), detached(now.Fn());
  { const ScopedReportClockHook gone(detached); }
  {
    const ScopedReportClockHook outer_hook(outer);
    {
      const ScopedReportClockHook inner_hook(inner);
      ORRA_ERROR(logger, "failed inside");
    }
    now.Advance(seconds(10));
    EXPECT_TRUE(inner.NeedReport());
    EXPECT_FALSE(outer.NeedReport()) << "armed while replaced";
    ORRA_ERROR(logger, "failed outside");
  }
  now.Advance(seconds(10));
  EXPECT_TRUE(outer.NeedReport());
  EXPECT_FALSE(detached.NeedReport());
}

TEST(CollectLogsTest, KeepsLastFiftyPiecesTrimmedWithDeviceLogHidden) {
  TempFolder dir;
  std::string service;
  for (int i = 1; i <= 200; ++i) {
    service += i == 190 ? fmt::format("  msg=\">>> [deviceLog] secret {}\"\r\n", i)
                        : fmt::format("  line {}\t\r\n", i);
  }
  WriteText(dir.File("service.log"), service);
  WriteText(dir.File("stderr.txt"), "only\r\nthree");
  fs::create_directory(dir.File("login.log"));  // unreadable as a file: left out

  const auto logs = CollectLogs(dir.path());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs.at("stderr.txt"), ElementsAre("only", "three"));
  const std::vector<std::string>& tail = logs.at("service.log");
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "line 152");
  EXPECT_EQ(tail[38], "[deviceLog] (content)");
  EXPECT_EQ(tail[48], "line 200");
  EXPECT_EQ(tail.back(), "");
}

}  // namespace
}  // namespace orra::log
