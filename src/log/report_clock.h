#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace orra::log {

// The error-report clock: an error-level entry arms it; a report is due once a day at most,
// at least 10 s after the first unreported error.
class ReportClock {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit ReportClock(NowFn now = Clock::now) : now_(std::move(now)) {}

  void NotifyErrorFired();
  bool NeedReport();
  void SetLastErrorSent(Clock::time_point t);
  // Forgets everything and reads time from `now` from here on.
  void Reset(NowFn now);

 private:
  base::Mutex mu_;
  NowFn now_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> first_unreported_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> last_sent_ GUARDED_BY(mu_);
};

// The process-wide clock, fed by the logging hook.
void NotifyErrorFired();
bool NeedReport();
void SetLastErrorSent(std::chrono::system_clock::time_point t);
// Clears the process-wide clock and gives it `now` as its time source (tests).
void ResetReportClockForTest(ReportClock::NowFn now = ReportClock::Clock::now);

// The last 50 lines of each known log file in `folder`, keyed by file name.
std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder);

}  // namespace orra::log
