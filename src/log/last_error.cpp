/*
 * Holds the latest error noted by any logger in a mutex-guarded process-wide slot; each NoteError
 * overwrites it, and LastError returns a copy, empty until the first error.
 */
#include "log/last_error.h"

#include "base/mutex.h"

namespace orra::log {
namespace {

struct Slot {
  base::Mutex mu;
  std::optional<LoggedError> last GUARDED_BY(mu);
};

Slot& TheSlot() {
  static Slot slot;
  return slot;
}

}  // namespace

void NoteError(std::chrono::system_clock::time_point time, std::string_view component,
               std::string_view message) {
  Slot& slot = TheSlot();
  base::MutexLock lock(slot.mu);
  slot.last = LoggedError{time, std::string(component), std::string(message)};
}

std::optional<LoggedError> LastError() {
  Slot& slot = TheSlot();
  base::MutexLock lock(slot.mu);
  return slot.last;
}

}  // namespace orra::log
