/*
 * Routes error-level log entries to at most one attached ReportClock: a process-wide locked slot
 * holds it, Fire arms it, and ScopedReportClockHook swaps clocks in and restores the one it
 * replaced.
 */
#include "log/hook.h"

#include <utility>

#include "base/mutex.h"

namespace orra::log {
namespace {

// The attached clock is armed under this lock, so a detached one is never touched again.
struct ClockSlot {
  base::Mutex mu;
  ReportClock* clock GUARDED_BY(mu) = nullptr;
};

ClockSlot& Slot() {
  static ClockSlot& slot = *new ClockSlot;
  return slot;
}

ReportClock* Attach(ReportClock* clock) {
  ClockSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  // Hands back the previous clock, which the scope keeps and reattaches when it ends, so nested
  // hooks unwind in reverse order.
  return std::exchange(slot.clock, clock);
}

}  // namespace

std::span<const Level> Hook::Levels() {
  static constexpr Level kLevels[] = {Level::kPanic,   Level::kFatal, Level::kError,
                                      Level::kWarning, Level::kInfo,  Level::kDebug};
  return kLevels;
}

void Hook::Fire(Level level) {
  if (level != Level::kError && level != Level::kFatal && level != Level::kPanic) return;
  ClockSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  if (slot.clock != nullptr) slot.clock->NotifyErrorFired();
}

ScopedReportClockHook::ScopedReportClockHook(ReportClock& clock) : replaced_(Attach(&clock)) {}

ScopedReportClockHook::~ScopedReportClockHook() { Attach(replaced_); }

}  // namespace orra::log
