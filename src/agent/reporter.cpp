/*
 * Builds the device's system information and status from a SystemFacts source and queues them on
 * the conversation, logging each fact that fails. runReporter sends both once when a cycle starts,
 * then reads the status each period and queues it only when needUpdateDeviceStatus finds a change
 * against last_sent_, which a mutex shares between threads. Periods come from the configuration
 * through periodSeconds; ShortestFloatText formats the storage rate for the log.
 */
#include "agent/reporter.h"

#include <charconv>
#include <cstdlib>

#include "agent/service.h"
#include "base/cancel.h"
#include "base/text.h"
#include "cloud/protocol/channels.h"
#include "core/config.h"
#include "core/config_seconds.h"
#include "core/device_status.h"
#include "core/version.h"

namespace orra::agent {

namespace protocol = cloud::protocol;

// Range checks are left to GetSecondsConfig, with kMinimumPeriodSeconds as the floor.
int64_t periodSeconds(std::string_view key, int64_t def) {
  return core::GetSecondsConfig(key, def, kMinimumPeriodSeconds);
}

namespace {

class ManagerFacts : public SystemFacts {
 public:
  std::string Platform() override { return manager_.Platform(); }
  base::Result<std::string> Hostname() override { return manager_.Hostname(); }
  base::Result<device::cpuInfo> CpuInfo() override { return manager_.CpuInfo(); }
  base::Result<uint64_t> Memory() override { return manager_.Memory(); }
  base::Result<device::hwIdInfo> HwIdInfo() override { return manager_.HwIdInfo(); }
  base::Result<device::osInfo> OsInfo() override { return manager_.OsInfo(); }
  base::Result<uint64_t> Uptime() override { return manager_.Uptime(); }
  base::Result<device::storageInfo> StorageInfo() override { return manager_.StorageInfo(); }
  base::Result<bool> IsDiskEncrypted() override { return manager_.IsDiskEncrypted(); }
  base::Result<std::string> PrimaryIP() override { return manager_.PrimaryIP(); }

 private:
  device::Manager manager_;
};

// The processor architecture in the cloud's names for it.
constexpr std::string_view kArch =
#if defined(__aarch64__)
    "arm64";
#else
    "amd64";
#endif

// Statuses in which the periodic status check stays quiet.
bool statusSilencesReports(std::string_view status) {
  // Also true for an empty status, so nothing periodic is reported while the status text is empty.
  return status.empty() || status == core::status::kRestricted ||
         status == core::status::kRemoved || status == core::status::kUninstalling ||
         status == core::status::kDeviceSignatureChanged ||
         status == core::status::kDeviceUuidDuplicated;
}

}  // namespace

SystemFacts& DeviceFacts() {
  // A function-local static: built on the first call and shared by every caller after it.
  static ManagerFacts facts;
  return facts;
}

std::string ShortestFloatText(double value) {
  char buf[64];
  // Shortest round-trip digits in exponent form come first; their exponent decides whether they
  // are kept.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string scientific(buf, end);
  const size_t e = scientific.find('e');
  // inf and nan have no 'e' and are returned as written.
  if (ec != std::errc() || e == std::string::npos) return scientific;  // inf, nan
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  // Example: 1.02 gives "1.02e+00", exponent 0, so it is redone in fixed form as "1.02"; 1e6 gives
  // exponent 6 and keeps "1e+06".
  if (exponent < -4 || exponent >= 6) return scientific;
  auto [fixed_end, fixed_ec] =
      std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  return std::string(buf, fixed_end);
}

bool needUpdateDeviceStatus(const protocol::SystemStatus& last,
                            const protocol::SystemStatus& current) {
  if (last.uptime != current.uptime || last.storageTotal != current.storageTotal) return true;
  // The +1 keeps the division defined when the last usage is 0. Example: last 1000, current 1020
  // gives 1020/1001 ≈ 1.019, beyond 1.01, so it is sent; 1005 gives about 1.004 and is not. A
  // current usage of 0 gives rate 0 and is always sent.
  const double rate =
      static_cast<double>(current.storageUsage) / (static_cast<double>(last.storageUsage) + 1);
  if (rate > 1.01 || rate < 0.99) {
    ORRA_INFO(ServiceLog(), "storageUsage chagned from {} to {}, rate: {}", last.storageUsage,
              current.storageUsage, ShortestFloatText(rate));
    return true;
  }
  return last.diskEncrypted != current.diskEncrypted || last.primaryIp != current.primaryIp;
}

namespace {

// A fact's value into `out`, or the cause, logged as "Failed to get <what> <cause>".
template <typename T, typename Out>
base::Error takeFact(base::Result<T> fact, std::string_view what, Out& out) {
  if (!fact) {
    ORRA_ERROR(ServiceLog(), "Failed to get {} {}", what, fact.error());
    return fact.error();
  }
  // The cast lets a fact fill a field of another numeric type, such as the uint64_t memory fact
  // into info.memory.
  out = static_cast<Out>(*fact);
  return {};
}

base::Error logQueueFailure(base::Error err) {
  if (err.failed()) ORRA_ERROR(ServiceLog(), "Failed to BufferResponse {}", err);
  return err;
}

}  // namespace

base::Error Reporter::reportSystemInfo() {
  protocol::SystemInfo info;
  info.platform = facts_.Platform();
  info.agentVersion = core::kAgentVersion;
  info.agentApiVersion = core::kAgentApiVersion;
  info.arch = kArch;
  device::cpuInfo cpu;
  device::hwIdInfo hw;
  device::osInfo os;
  // The first failing fact ends the report before anything is queued; platform, versions and arch
  // cannot fail.
  ORRA_RETURN_IF_ERROR(takeFact(facts_.Hostname(), "Hostname", info.hostname));
  ORRA_RETURN_IF_ERROR(takeFact(facts_.CpuInfo(), "CpuInfo", cpu));
  ORRA_RETURN_IF_ERROR(takeFact(facts_.Memory(), "Memory info", info.memory));
  ORRA_RETURN_IF_ERROR(takeFact(facts_.HwIdInfo(), "HwIdInfo", hw));
  ORRA_RETURN_IF_ERROR(takeFact(facts_.OsInfo(), "OsInfo", os));
  info.cpuBrand = cpu.Name;
  info.cpuPhysicalCores = static_cast<int32_t>(cpu.PhysicalCores);
  info.cpuLogicalCores = static_cast<int32_t>(cpu.LogicalCores);
  info.serialNumber = hw.SN;
  info.uuid = hw.Uuid;
  info.os = os.Name;
  info.osVersion = os.Version;
  return logQueueFailure(conversation_.BufferResponse(protocol::kChannelSystemInfo, info));
}

base::Error Reporter::reportSystemStatus() {
  protocol::SystemStatus current;
  device::storageInfo storage;
  // Facts are read before the lock, so the lock only covers the compare and the store of
  // last_sent_.
  ORRA_RETURN_IF_ERROR(takeFact(facts_.Uptime(), "Uptime", current.uptime));
  ORRA_RETURN_IF_ERROR(takeFact(facts_.StorageInfo(), "StorageInfo", storage));
  ORRA_RETURN_IF_ERROR(
      takeFact(facts_.IsDiskEncrypted(), "IsDiskEncrypted", current.diskEncrypted));
  ORRA_RETURN_IF_ERROR(takeFact(facts_.PrimaryIP(), "PrimaryIp", current.primaryIp));
  current.storageTotal = storage.Total;
  current.storageUsage = storage.Usage;
  {
    base::MutexLock lock(last_sent_mu_);
    // An unchanged status returns OK without queueing and leaves last_sent_ as it was, so slow
    // drift is measured from the last status sent, not the last one read.
    if (!needUpdateDeviceStatus(last_sent_, current)) return {};
    // Counts as sent even when queueing fails: the next period compares with it.
    last_sent_ = current;
  }
  return logQueueFailure(conversation_.BufferResponse(protocol::kChannelSystemStatus, current));
}

void Reporter::runReporter(std::stop_token cycle) {
  // Read once per cycle: a changed period takes effect at the next cycle.
  const int64_t period =
      periodSeconds(core::kConfigReportStatusPeriod, kDefaultReportStatusPeriodSeconds);
  ORRA_INFO(ServiceLog(), "Report system status start, period: {}", period);
  // Failures are logged where they happen; the next period tries again.
  reportSystemInfo().IgnoreError();
  reportSystemStatus().IgnoreError();
  // SleepFor returning false, the cycle stopped, ends the loop at once however long the period.
  while (base::SleepFor(std::chrono::seconds(period), cycle)) {
    if (!flags_.Get(core::FlagDeviceStatusReady) || statusSilencesReports(device_status_())) {
      continue;
    }
    reportSystemStatus().IgnoreError();
  }
  ORRA_INFO(ServiceLog(), "Report system status stop");
}

}  // namespace orra::agent
