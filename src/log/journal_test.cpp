/*
 * Tests that entries reach the journal only while it is enabled, only when the logger writes them,
 * and only when they are warning or worse or carry fields. They also check that each entry holds
 * the message, priority, identifier, component and code location. A RecordingJournal receives the
 * sends for each test's lifetime, and the fixture enables the journal under orra-agent and
 * disables it afterwards.
 */
#include "log/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/journal.h"

namespace orra::log {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

// Keeps each sent entry as a copy of its field strings and reports every send as successful.
class RecordingJournal : public platform::Journal {
 public:
  base::Error Send(std::span<const std::string> fields) override {
    entries.emplace_back(fields.begin(), fields.end());
    return {};
  }
  std::vector<std::vector<std::string>> entries;
};

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { EnableJournal("orra-agent"); }
  ~JournalTest() override { DisableJournal(); }

  RecordingJournal journal_;
  // Declared after journal_, so it is constructed after and destroyed before the journal it refers
  // to.
  platform::ScopedJournalForTesting scoped_{journal_};
};

TEST_F(JournalTest, WarningsAndWorseAndMarkedEntriesReachTheJournal) {
  const struct {
    Level logger_level;
    Level entry_level;
    bool marked;  // written with ORRA_JOURNAL
    std::optional<int> priority;
  } cases[] = {
      {Level::kInfo, Level::kError, false, 3},
      {Level::kInfo, Level::kWarning, false, 4},
      {Level::kInfo, Level::kFatal, false, 2},
      {Level::kInfo, Level::kInfo, false, std::nullopt},
      {Level::kDebug, Level::kDebug, false, std::nullopt},
      {Level::kInfo, Level::kInfo, true, 6},
      {Level::kWarning, Level::kWarning, true, 4},
      // What the log leaves out, the journal leaves out too.
      {Level::kError, Level::kWarning, false, std::nullopt},
      {Level::kWarning, Level::kInfo, true, std::nullopt},
  };
  Logger& logger = New("lib_journal_levels");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "logger " << static_cast<int>(c.logger_level) << " entry "
                 << static_cast<int>(c.entry_level) << (c.marked ? " marked" : ""));
    // Cleared for each case so that the size check below sees exactly this case's entry.
    journal_.entries.clear();
    logger.SetLevel(c.logger_level);
    if (c.marked) {
      ORRA_JOURNAL(logger, c.entry_level, (JournalFields{{"ORRA_EVENT", "test"}}), "entry {}", 1);
    } else {
      ORRA_LOG(logger, c.entry_level, "entry {}", 1);
    }
    // Example: a logger at kError with a kWarning entry never writes it, so nothing is sent even
    // though warnings normally qualify.
    if (!c.priority) {
      EXPECT_THAT(journal_.entries, IsEmpty());
      continue;
    }
    ASSERT_EQ(journal_.entries.size(), 1u);
    // Checked by membership, since the entry also holds message, identifier and code fields.
    EXPECT_THAT(journal_.entries[0], Contains("PRIORITY=" + std::to_string(*c.priority)));
  }
}

TEST_F(JournalTest, EntryCarriesTheLogTextAndItsFields) {
  Logger& logger = New("lib_journal_fields");
  ORRA_JOURNAL(logger, Level::kInfo, (JournalFields{{"ORRA_DEVICE_STATUS", "approved"}}),
               "SetDeviceStatus {}", "approved");
  ORRA_WARN(New(""), "with \"quotes\" and\nlines");
  ASSERT_EQ(journal_.entries.size(), 2u);
  EXPECT_THAT(journal_.entries[0],
              IsSupersetOf({"MESSAGE=SetDeviceStatus approved", "PRIORITY=6",
                            "SYSLOG_IDENTIFIER=orra-agent", "ORRA_COMPONENT=lib_journal_fields",
                            "ORRA_DEVICE_STATUS=approved", "CODE_FILE=journal_test.cpp",
                            "CODE_FUNC=TestBody"}));
  // The message as it was written, not the log line's quoted form; the entry point's logger
  // has no component name of its own.
  EXPECT_THAT(journal_.entries[1], IsSupersetOf({"MESSAGE=with \"quotes\" and\nlines",
                                                 "ORRA_COMPONENT=main", "PRIORITY=4"}));
}

TEST_F(JournalTest, NothingIsSentWhileTheJournalIsOff) {
  // While off, both an error and a fields-carrying entry are dropped; after enabling again, the
  // next error goes through.
  DisableJournal();
  ORRA_ERROR(New("lib_journal_off"), "failed");
  ORRA_JOURNAL(New("lib_journal_off"), Level::kInfo, (JournalFields{{"ORRA_EVENT", "stop"}}), "x");
  EXPECT_THAT(journal_.entries, IsEmpty());
  EnableJournal("orra-agent");
  ORRA_ERROR(New("lib_journal_off"), "failed");
  EXPECT_THAT(journal_.entries, ElementsAre(Contains("MESSAGE=failed")));
}

}  // namespace
}  // namespace orra::log
