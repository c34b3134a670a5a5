/*
 * Decides when an error report is due and gathers the tails of known log files to send with it.
 * NotifyErrorFired stamps only the first unreported error. NeedReport weighs that stamp against
 * the last send under the same lock. SetLastErrorSent records a send and clears the stamp, so the
 * next error re-arms the clock.
 */
#include "log/report_clock.h"

#include "base/text.h"
#include "log/read_file.h"

namespace orra::log {

namespace {

constexpr auto kReportInterval = std::chrono::hours(24);
constexpr auto kSettleTime = std::chrono::seconds(10);
constexpr size_t kTailLines = 50;

}  // namespace

void ReportClock::NotifyErrorFired() {
  base::MutexLock lock(mu_);
  if (!first_unreported_) first_unreported_ = now_();
}

bool ReportClock::NeedReport() {
  base::MutexLock lock(mu_);
  if (!first_unreported_) return false;
  const Clock::time_point now = now_();
  // A wall clock set back would leave these in the future and hold every report back for the
  // length of the jump; the waits count from when the jump is seen instead.
  if (*first_unreported_ > now) first_unreported_ = now;
  if (last_sent_ && *last_sent_ > now) last_sent_ = now;
  // Example: an error at 10:00:00 with nothing sent yet is due from 10:00:10. After a send at
  // 10:00:30, an error at 11:00 waits until 10:00:30 the next day.
  if (last_sent_ && now - *last_sent_ < kReportInterval) return false;
  return now - *first_unreported_ >= kSettleTime;
}

void ReportClock::SetLastErrorSent(Clock::time_point t) {
  base::MutexLock lock(mu_);
  last_sent_ = t;
  first_unreported_.reset();
}

std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder) {
  static constexpr const char* kFiles[] = {"install.log", "servicectrl.log", "stderr.txt",
                                           "service.log", "login.log"};
  std::map<std::string, std::vector<std::string>> out;
  // Files that cannot be read are left out of the map. Only the last 50 pieces of each are kept;
  // lines with the device-log marker become a fixed placeholder, and the rest are trimmed.
  for (const char* name : kFiles) {
    const std::optional<std::string> content = ReadWholeFile(folder + "/" + name);
    if (!content) continue;
    std::vector<std::string> pieces = base::Split(*content, "\n");
    if (pieces.size() > kTailLines) {
      pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(kTailLines));
    }
    for (std::string& piece : pieces) {
      piece = piece.find(">>> [deviceLog]") != std::string::npos
                  ? "[deviceLog] (content)"
                  : std::string(base::TrimSpace(piece));
    }
    out[name] = std::move(pieces);
  }
  return out;
}

}  // namespace orra::log
