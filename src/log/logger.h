#pragma once

// Component loggers. Each module owns one logger named after it ("lib_db", "lib_ipc", ...):
//
//   log::Logger& Log() { static log::Logger& l = log::New("lib_db"); return l; }
//   ORRA_INFO(Log(), "SetDeviceStatus {}", status);
//
// Messages use fmt syntax; the %v form of records and the %q form come from base/text.h.
// Before ResetLogPathAndLogLevel every logger writes to standard output at info level;
// after it, to the shared rotating log file with the levels of the level file. A logger
// created after the reset picks up the file and its level at once.
// ORRA_FATAL only logs; the caller decides how the process ends.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace orra::log {

// Any int is a valid level: a level file may name levels beyond trace or below panic.
enum class Level {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

std::string_view LevelName(Level level);

class RotateLogWriter;

// Fields of a journal entry beside its message (log/journal.h).
struct JournalField {
  std::string name;  // upper case, as the journal wants it: "ORRA_DEVICE_STATUS"
  std::string value;
};
using JournalFields = std::vector<JournalField>;

// One component's logger; lives as long as the process.
class Logger {
 public:
  Logger(std::string component, std::string path);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& component() const { return component_; }
  std::string path() const;
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Writes one entry (already formatted message) with its caller, as one write, and passes it
  // on to the journal (log/journal.h) with `journal` fields.
  void Write(Level level, std::string_view msg, const char* func, const char* file, int line,
             const JournalFields& journal = {});

  // Internal: set by ResetLogPathAndLogLevel.
  void SetPath(std::string path);
  void SetWriter(std::shared_ptr<RotateLogWriter> writer);

 private:
  const std::string component_;
  mutable base::Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  std::shared_ptr<RotateLogWriter> writer_ GUARDED_BY(mu_);  // null: standard output
};

// Creates and registers a component logger (info level, standard output until redirected), or
// returns the one already made for `component` (as it is, whatever `path` says).
Logger& New(std::string component);
Logger& NewWithPath(std::string component, std::string path);

// Reads the level file, sets each logger's level (info when not named), gives every logger
// without a path `log_path`, and points them all at their rotating writers.
void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& level_path);

// Parses the level file's content: component -> level (lines that do not parse are ignored).
std::map<std::string, int> ParseLevelFile(std::string_view content);

// Formats one entry exactly as it is written (ending in "\n"; the file writer adds the "\r").
std::string FormatLine(std::chrono::system_clock::time_point time, Level level,
                       std::string_view msg, std::string_view func, std::string_view file,
                       int line);

// The short function name written as func: the part after the last "." or "::".
std::string_view ShortFunctionName(std::string_view func);

}  // namespace orra::log

#define ORRA_LOG(logger, lvl, ...)                                                      \
  do {                                                                                  \
    ::orra::log::Logger& orra_log_l_ = (logger);                                        \
    if (orra_log_l_.Enabled(lvl)) {                                                     \
      orra_log_l_.Write(lvl, ::fmt::format(__VA_ARGS__), __func__, __FILE__, __LINE__); \
    }                                                                                   \
  } while (0)

#define ORRA_FATAL(logger, ...) ORRA_LOG(logger, ::orra::log::Level::kFatal, __VA_ARGS__)
#define ORRA_ERROR(logger, ...) ORRA_LOG(logger, ::orra::log::Level::kError, __VA_ARGS__)
#define ORRA_WARN(logger, ...) ORRA_LOG(logger, ::orra::log::Level::kWarning, __VA_ARGS__)
#define ORRA_INFO(logger, ...) ORRA_LOG(logger, ::orra::log::Level::kInfo, __VA_ARGS__)
#define ORRA_DEBUG(logger, ...) ORRA_LOG(logger, ::orra::log::Level::kDebug, __VA_ARGS__)
#define ORRA_TRACE(logger, ...) ORRA_LOG(logger, ::orra::log::Level::kTrace, __VA_ARGS__)
