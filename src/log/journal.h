#pragma once

// The journal side of the log. service.log keeps everything; the journal gets what an
// administrator reading `journalctl -u orra-agent` needs: warnings and worse, and the entries
// written with ORRA_JOURNAL (start, stop, device status changes), each with its fields. An entry
// reaches the journal only when it was written to the log (the logger's level decides both), so
// the journal never holds a text the log would not.

#include <string>
#include <string_view>

#include "log/logger.h"

namespace orra::log {

// From now on entries go to the journal under `identifier` (SYSLOG_IDENTIFIER). Off until then,
// so the tools and the tests never write into this machine's journal.
void EnableJournal(std::string identifier);
void DisableJournal();

// Sends the entry when the journal is on and the level or `fields` call for it. Logger::Write
// calls it for every entry it writes, with the short function name and the file's base name.
void ToJournal(std::string_view component, Level level, std::string_view msg, std::string_view func,
               std::string_view file, int line, const JournalFields& fields);

// The journal's priority (syslog's numbers) of a level.
int JournalPriority(Level level);

}  // namespace orra::log

// Writes the entry to the log as usual and, whatever its level, to the journal with `fields`
// (in parentheses when they hold a comma):
//   ORRA_JOURNAL(Log(), Level::kInfo, (JournalFields{{"ORRA_EVENT", "stop"}}), "stopped");
#define ORRA_JOURNAL(logger, lvl, fields, ...)                                                  \
  do {                                                                                          \
    ::orra::log::Logger& orra_log_l_ = (logger);                                                \
    if (orra_log_l_.Enabled(lvl)) {                                                             \
      orra_log_l_.Write(lvl, ::fmt::format(__VA_ARGS__), __func__, __FILE__, __LINE__, fields); \
    }                                                                                           \
  } while (0)
