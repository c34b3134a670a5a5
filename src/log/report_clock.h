#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orra::log {

// The error-report clock: an error-level entry arms it; a report is due once a day at most,
// at least 10 s after the first unreported error.
void NotifyErrorFired();
bool NeedReport();
void SetLastErrorSent(std::chrono::system_clock::time_point t);
// Clears the clock (tests).
void ResetReportClockForTest();

// The last 50 lines of each known log file in `folder`, keyed by file name.
std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder);

}  // namespace orra::log
