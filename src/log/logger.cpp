/*
 * Keeps one logger per component name in a process-wide registry and turns each entry into a
 * single key=value line. Each line goes to a rotating file writer, to an installed entry sink, or
 * to standard output. ResetLogPathAndLogLevel records a log path and per-component levels under
 * the registry lock and applies them to every logger; NewWithPath applies the same record to
 * loggers made after it. Write copies the writer and the sink under their own locks, writes
 * outside them, then forwards the entry to the journal, the last-error record and the hooks. The
 * registry and the sink slot are heap objects that are never freed.
 */
#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/text.h"
#include "log/components.h"
#include "log/entry_sink.h"
#include "log/hook.h"
#include "log/journal.h"
#include "log/last_error.h"
#include "log/read_file.h"
#include "log/rotate_writer.h"

namespace orra::log {

namespace {

// Every logger, in creation order, and what the last reset decided for them.
struct Registry {
  base::Mutex mu;
  std::vector<std::unique_ptr<Logger>> loggers GUARDED_BY(mu);
  bool redirected GUARDED_BY(mu) = false;
  std::string log_path GUARDED_BY(mu);
  std::map<std::string, int> levels GUARDED_BY(mu);
};

// The first call builds the registry with one logger per kAgentComponents name, each with an empty
// path, so these names exist before any module calls New.
Registry& TheRegistry() {
  // Never destroyed: threads and static destructors may log while the process ends.
  static Registry* registry = [] {
    auto* made = new Registry;
    base::MutexLock lock(made->mu);
    for (std::string_view component : kAgentComponents) {
      made->loggers.push_back(std::make_unique<Logger>(std::string(component), ""));
    }
    return made;
  }();
  return *registry;
}

// Points `logger` where the last reset said; the registry lock is held.
void ApplyResetLocked(const Registry& registry, Logger& logger) REQUIRES(registry.mu) {
  // A component the level file does not name gets info. A named value is cast unchecked, so
  // "lib_db=9" gives level 9, and Enabled then passes trace (6) too.
  const auto it = registry.levels.find(logger.component());
  logger.SetLevel(it == registry.levels.end() ? Level::kInfo : static_cast<Level>(it->second));
  // Only an empty path is replaced, so a logger given its own path keeps it. The same holds for a
  // logger that got a path from an earlier reset when a later reset names a different log_path.
  if (logger.path().empty()) logger.SetPath(registry.log_path);
  const std::string path = logger.path();
  // WriterFor hands back one writer per path, so all loggers on the shared file write through one
  // lock. An empty path leaves the current writer as it is.
  if (!path.empty()) logger.SetWriter(WriterFor(path));
}

struct SinkSlot {
  base::Mutex mu;
  std::shared_ptr<const EntrySink> sink GUARDED_BY(mu);
};

SinkSlot& TheSinkSlot() {
  static SinkSlot* slot = new SinkSlot;  // never destroyed, like the registry
  return *slot;
}

std::shared_ptr<const EntrySink> CurrentSink() {
  SinkSlot& slot = TheSinkSlot();
  base::MutexLock lock(slot.mu);
  return slot.sink;
}

void WriteStdout(std::string_view bytes) {
  static base::Mutex mu;
  base::MutexLock lock(mu);
  // A short write is continued from where it stopped. EINTR retries; any other error or a
  // zero-byte write drops the rest. The static mutex keeps two entries from interleaving.
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool NeedsQuoting(std::string_view value) {
  // An empty value passes all_of, so it is written bare as "key=". A space, or the ':' in
  // "x.cpp:12", sends the value through base::Quote.
  return !std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  // A space goes only between pairs, so the line starts with its first key.
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (NeedsQuoting(value)) {
    out += base::Quote(value);
  } else {
    out += value;
  }
}

std::string_view BaseName(std::string_view file) {
  // Both separators count: "src/log/x.cpp" and "src\log\x.cpp" give "x.cpp". A name without one is
  // returned whole.
  const size_t slash = file.find_last_of("/\\");
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached by any int other than the seven named levels, since a level file may set such values.
  return "unknown";
}

Logger::Logger(std::string component, std::string path)
    : component_(std::move(component)), path_(std::move(path)) {}

std::string Logger::path() const {
  base::MutexLock lock(mu_);
  return path_;
}

void Logger::SetPath(std::string path) {
  base::MutexLock lock(mu_);
  path_ = std::move(path);
}

void Logger::SetWriter(std::shared_ptr<RotateLogWriter> writer) {
  base::MutexLock lock(mu_);
  writer_ = std::move(writer);
}

void Logger::Write(Level level, std::string_view msg, const char* func, const char* file, int line,
                   const JournalFields& journal) {
  // One timestamp serves both the formatted line and NoteError. All formatting happens before any
  // lock is taken.
  const auto now = std::chrono::system_clock::now();
  const std::string_view short_func = ShortFunctionName(func);
  const std::string_view file_base = BaseName(file);
  const std::string text = FormatLine(now, level, msg, short_func, file_base, line);
  std::shared_ptr<RotateLogWriter> writer;
  {
    base::MutexLock lock(mu_);
    writer = writer_;
  }
  const std::shared_ptr<const EntrySink> sink = CurrentSink();
  // The file gets CR LF text, while the sink and standard output get plain line feeds. Standard
  // output is used only when there is neither a writer nor a sink; with both present, each gets
  // the entry.
  if (writer) {
    // A failure was already reported to the standard error file; the entry is lost.
    (void)writer->Write(ToCRLFText(text));
  } else if (!sink) {
    WriteStdout(text);
  }
  if (sink) (*sink)(text);
  ToJournal(component_, level, msg, short_func, file_base, line, journal);
  // Numerically at or below error: panic, fatal, error, and any negative level a level file sets.
  if (level <= Level::kError) NoteError(now, component_, msg);
  const auto levels = Hook::Levels();
  if (std::find(levels.begin(), levels.end(), level) != levels.end()) Hook::Fire(level);
}

Logger& New(std::string component) { return NewWithPath(std::move(component), ""); }

Logger& NewWithPath(std::string component, std::string path) {
  Registry& registry = TheRegistry();
  base::MutexLock lock(registry.mu);
  // One logger per component: modules that share a name share its level and its file.
  for (const auto& existing : registry.loggers) {
    // An existing logger is returned unchanged, ignoring `path`.
    if (existing->component() == component) return *existing;
  }
  registry.loggers.push_back(std::make_unique<Logger>(std::move(component), std::move(path)));
  Logger& logger = *registry.loggers.back();
  // Before any reset, a new logger stays at info with no writer, so it writes to standard output
  // even when it was given a path.
  if (registry.redirected) ApplyResetLocked(registry, logger);
  return logger;
}

void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& level_path) {
  // The level file is read before the lock is taken. An unreadable file yields an empty map, so
  // every logger falls back to info.
  const std::optional<std::string> content = ReadWholeFile(level_path);
  Registry& registry = TheRegistry();
  base::MutexLock lock(registry.mu);
  registry.redirected = true;
  registry.log_path = log_path;
  registry.levels = content ? ParseLevelFile(*content) : std::map<std::string, int>{};
  for (const auto& logger : registry.loggers) ApplyResetLocked(registry, *logger);
}

std::vector<std::string> Components() {
  Registry& registry = TheRegistry();
  base::MutexLock lock(registry.mu);
  std::vector<std::string> names;
  for (const auto& logger : registry.loggers) names.push_back(logger->component());
  return names;
}

std::shared_ptr<const EntrySink> SetEntrySink(std::shared_ptr<const EntrySink> sink) {
  SinkSlot& slot = TheSinkSlot();
  base::MutexLock lock(slot.mu);
  // Returns the sink it replaced. Installing null sends loggers without a writer back to standard
  // output.
  std::swap(slot.sink, sink);
  return sink;
}

std::map<std::string, int> ParseLevelFile(std::string_view content) {
  std::map<std::string, int> levels;
  // "lib_db=5" gives {lib_db: 5}. "a=b=c" splits into three parts and is skipped, as is a value
  // outside int range. A repeated name keeps its last value.
  for (const std::string& line : base::Split(content, "\n")) {
    const std::vector<std::string> parts = base::Split(line, "=");
    if (parts.size() != 2) continue;
    const std::optional<int64_t> level = base::ParseInt(parts[1]);
    if (!level || *level < std::numeric_limits<int>::min() ||
        *level > std::numeric_limits<int>::max()) {
      continue;
    }
    levels[parts[0]] = static_cast<int>(*level);
  }
  return levels;
}

std::string FormatLine(std::chrono::system_clock::time_point time, Level level,
                       std::string_view msg, std::string_view func, std::string_view file,
                       int line) {
  std::string out;
  AppendPair(out, "time", base::FormatRFC3339(time));
  AppendPair(out, "level", LevelName(level));
  if (!msg.empty()) AppendPair(out, "msg", msg);
  AppendPair(out, "func", func);
  AppendPair(out, "file", fmt::format("{}:{}", file, line));
  out += '\n';
  return out;
}

std::string_view ShortFunctionName(std::string_view func) {
  const size_t dot = func.rfind('.');
  const size_t colons = func.rfind("::");
  size_t start = 0;
  if (dot != std::string_view::npos) start = dot + 1;
  // The later separator wins: "ns::Cls::Run" gives "Run", "a::b.c" gives "c", and a name with
  // neither is returned whole.
  if (colons != std::string_view::npos) start = std::max(start, colons + 2);
  return func.substr(start);
}

}  // namespace orra::log
