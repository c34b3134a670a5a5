#pragma once

// The sync worker thread: each tick it runs the periodic local user sync when one is due, and
// sends the error-log report when the log asks for one.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "cloud/conversation.h"
#include "core/flags.h"
#include "directory/sync_service.h"
#include "log/report_clock.h"

namespace orra::agent {

class SyncThread {
 public:
  using Clock = std::chrono::steady_clock;

  struct Links {
    directory::ISyncService& sync_service;
    cloud::conversation& conversation;
    const core::FlagWatcher& flags;
    // Says when the error-log report is due.
    log::ReportClock& report_clock;
    std::function<std::string()> device_status;
    // Where the log files are; their tails go into the log report.
    std::string log_folder;
    std::chrono::milliseconds tick{1000};
    std::function<Clock::time_point()> now = Clock::now;
  };

  explicit SyncThread(Links links) : links_(std::move(links)) {}

  // Runs until `stop`; the user sync period is read once, at the start.
  void startSyncThread(std::stop_token stop);

 private:
  void sendLogReport();

  Links links_;
};

}  // namespace orra::agent
