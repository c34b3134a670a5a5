/*
 * Forwards logged entries to the system journal as lists of NAME=value fields while it is enabled.
 * EnableJournal and DisableJournal set a mutex-guarded flag and identifier that ToJournal reads,
 * and JournalPriority maps log levels onto syslog priority numbers.
 */
#include "log/journal.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/journal.h"

namespace orra::log {
namespace {

struct JournalState {
  std::mutex mu;
  bool enabled = false;
  std::string identifier;
};

JournalState& State() {
  static JournalState state;
  return state;
}

}  // namespace

void EnableJournal(std::string identifier) {
  JournalState& state = State();
  std::lock_guard lock(state.mu);
  state.enabled = true;
  state.identifier = std::move(identifier);
}

void DisableJournal() {
  JournalState& state = State();
  std::lock_guard lock(state.mu);
  state.enabled = false;
}

int JournalPriority(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return 2;  // crit
    case Level::kError:
      return 3;
    case Level::kWarning:
      return 4;
    case Level::kInfo:
      return 6;
    default:
      // Trace and any level past it share debug's priority 7.
      return 7;  // debug, trace and beyond
  }
}

void ToJournal(std::string_view component, Level level, std::string_view msg, std::string_view func,
               std::string_view file, int line, const JournalFields& fields) {
  // Levels above kWarning are the less severe ones (info, debug, trace); they are sent only when
  // fields were passed, as ORRA_JOURNAL does.
  if (level > Level::kWarning && fields.empty()) return;
  std::string identifier;
  {
    JournalState& state = State();
    std::lock_guard lock(state.mu);
    if (!state.enabled) return;
    // Copied out so that formatting and sending run without holding the lock.
    identifier = state.identifier;
  }
  // An empty component, the entry point's logger, is reported as main.
  std::vector<std::string> entry = {
      fmt::format("MESSAGE={}", msg),
      fmt::format("PRIORITY={}", JournalPriority(level)),
      fmt::format("SYSLOG_IDENTIFIER={}", identifier),
      fmt::format("ORRA_COMPONENT={}", component.empty() ? "main" : component),
      fmt::format("CODE_FUNC={}", func),
      fmt::format("CODE_FILE={}", file),
      fmt::format("CODE_LINE={}", line),
  };
  for (const JournalField& field : fields) {
    entry.push_back(fmt::format("{}={}", field.name, field.value));
  }
  // The entry is in service.log already; a journal that is away costs only its copy.
  (void)platform::GetJournal().Send(entry);
}

}  // namespace orra::log
