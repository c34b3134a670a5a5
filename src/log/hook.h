#pragma once

#include <span>

#include "log/logger.h"
#include "log/report_clock.h"

namespace orra::log {

// Attached to every component logger: told about each written entry of its levels, it arms
// the attached error-report clock for error, fatal and panic entries.
class Hook {
 public:
  // Every level but trace.
  static std::span<const Level> Levels();
  static void Fire(Level level);
};

// Attaches `clock` to the hook while this lives. One clock at a time: a newer attachment takes
// over, and the clock it replaced is back when it goes. `clock` must outlive it.
class ScopedReportClockHook {
 public:
  explicit ScopedReportClockHook(ReportClock& clock);
  ~ScopedReportClockHook();
  ScopedReportClockHook(const ScopedReportClockHook&) = delete;
  ScopedReportClockHook& operator=(const ScopedReportClockHook&) = delete;

 private:
  ReportClock* replaced_;
};

}  // namespace orra::log
