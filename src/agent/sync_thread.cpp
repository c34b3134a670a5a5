#include "agent/sync_thread.h"

#include "agent/reporter.h"
#include "agent/service.h"
#include "base/cancel.h"
#include "cloud/protocol/channels.h"
#include "core/config.h"
#include "core/device_status.h"

namespace orra::agent {

void SyncThread::startSyncThread(std::stop_token stop) {
  ORRA_INFO(ServiceLog(), "[syncThread] start");
  const Clock::time_point start = links_.now();
  const int64_t period = periodSeconds(core::kConfig2waySyncPeriod, kDefault2waySyncPeriodSeconds);
  ORRA_INFO(ServiceLog(), "Sync period: {}", period);
  // The first periodic sync comes one full period after the start.
  Clock::time_point last_sync = start;
  while (base::SleepFor(links_.tick, stop)) {
    const Clock::time_point now = links_.now();
    if (now - last_sync >= std::chrono::seconds(period) &&
        links_.flags.Get(core::FlagDeviceStatusReady) &&
        links_.device_status() == core::status::kApproved) {
      // Its failures are logged by the sync itself; the next period tries again.
      links_.sync_service.SyncUser(true).IgnoreError();
      last_sync = links_.now();
    }
    if (links_.flags.Get(core::FlagWebsocketConnected) && links_.report_clock.NeedReport()) {
      sendLogReport();
    }
  }
  ORRA_INFO(ServiceLog(), "[syncThread] stopped");
}

void SyncThread::sendLogReport() {
  ORRA_INFO(ServiceLog(), "!!!!!!!! really send log report once");
  for (auto& [file, lines] : log::CollectLogs(links_.log_folder)) {
    // A report lost to a full queue or an ended cycle still counts as sent.
    links_.conversation
        .BufferResponse(cloud::protocol::kChannelDeviceLog,
                        cloud::protocol::DeviceLogMessage{file, std::move(lines)})
        .IgnoreError();
  }
  links_.report_clock.SetLastErrorSent(std::chrono::system_clock::now());
}

}  // namespace orra::agent
