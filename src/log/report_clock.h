#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace orra::log {

// The error-report clock: an error-level entry arms it (log/hook.h); a report is due once a day
// at most, at least 10 s after the first unreported error. The agent's wiring owns the one the
// sync thread asks; a test builds its own over a clock it moves.
class ReportClock {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit ReportClock(NowFn now = Clock::now) : now_(std::move(now)) {}

  void NotifyErrorFired();
  bool NeedReport();
  void SetLastErrorSent(Clock::time_point t);

 private:
  const NowFn now_;
  base::Mutex mu_;
  std::optional<Clock::time_point> first_unreported_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> last_sent_ GUARDED_BY(mu_);
};

// The last 50 lines of each known log file in `folder`, keyed by file name.
std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder);

}  // namespace orra::log
