#pragma once

// The status reporter of a connection cycle: the device's system information and status, sent
// when the cycle starts, then the status again each period when it changed enough to matter.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "cloud/conversation.h"
#include "cloud/protocol/payloads.h"
#include "core/flags.h"
#include "device/facts.h"

namespace orra::agent {

inline constexpr int64_t kDefaultReportStatusPeriodSeconds = 3600;
inline constexpr int64_t kDefault2waySyncPeriodSeconds = 43200;
// Shorter periods from the configuration fall back to the default.
inline constexpr int64_t kMinimumPeriodSeconds = 5;

// A period key of the configuration in seconds: its default when missing, not an integer or
// below the minimum; at most 30 days (core::kMaxConfigSeconds). Unusable values are warned of.
int64_t periodSeconds(std::string_view key, int64_t def);

// The facts the reports carry; the agent's come from the device facts manager.
class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  virtual std::string Platform() = 0;
  virtual base::Result<std::string> Hostname() = 0;
  virtual base::Result<device::cpuInfo> CpuInfo() = 0;
  virtual base::Result<uint64_t> Memory() = 0;
  virtual base::Result<device::hwIdInfo> HwIdInfo() = 0;
  virtual base::Result<device::osInfo> OsInfo() = 0;
  virtual base::Result<uint64_t> Uptime() = 0;
  virtual base::Result<device::storageInfo> StorageInfo() = 0;
  virtual base::Result<bool> IsDiskEncrypted() = 0;
  virtual base::Result<std::string> PrimaryIP() = 0;
};

// The facts of this machine.
SystemFacts& DeviceFacts();

// Whether `current` differs enough from the status last sent to be sent again.
bool needUpdateDeviceStatus(const cloud::protocol::SystemStatus& last,
                            const cloud::protocol::SystemStatus& current);

// One per process: the last sent status outlives the connection cycles.
class Reporter {
 public:
  Reporter(cloud::conversation& conversation, SystemFacts& facts, const core::FlagWatcher& flags,
           std::function<std::string()> device_status)
      : conversation_(conversation),
        facts_(facts),
        flags_(flags),
        device_status_(std::move(device_status)) {}

  // Queues the system information on channel systemInfo.
  base::Error reportSystemInfo();
  // Queues the system status on channel systemStatus when it changed enough since the last one.
  base::Error reportSystemStatus();
  // The reporter of one cycle: runs until `cycle` ends.
  void runReporter(std::stop_token cycle);

 private:
  cloud::conversation& conversation_;
  SystemFacts& facts_;
  const core::FlagWatcher& flags_;
  const std::function<std::string()> device_status_;
  // Cycles do not overlap, but a reboot_needed cycle reports from the supervisor thread.
  base::Mutex last_sent_mu_;
  cloud::protocol::SystemStatus last_sent_ GUARDED_BY(last_sent_mu_);
};

// The default form of a float in the cloud's records and log lines: the shortest text that reads
// back the same, in exponent form below 1e-4 and from 1e6 on.
std::string ShortestFloatText(double value);

}  // namespace orra::agent
