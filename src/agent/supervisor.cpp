#include "agent/supervisor.h"

#include <condition_variable>

#include "agent/service.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/payloads.h"
#include "core/config.h"
#include "core/config_seconds.h"
#include "core/device_status.h"
#include "vault/keys.h"

namespace orra::agent {

namespace protocol = cloud::protocol;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kConfigTestBackoffUnit = "test_backoff_unit_ms";
constexpr std::string_view kConfigTestAnswerWait = "test_answer_wait_ms";
constexpr std::string_view kConfigTestUploadPause = "test_upload_pause_ms";

// Statuses in which the supervisor makes no further attempt.
bool statusEndsSupervisor(std::string_view status) {
  return status == core::status::kRemoved || status == core::status::kDeviceSignatureChanged ||
         status == core::status::kDeviceUuidDuplicated;
}

milliseconds testSetting(std::string_view key, milliseconds production) {
  const int64_t value = core::GetIntConfig(key, 0);
  if (value < 1) return production;
  // Past the longest period the waits' clock arithmetic would overflow.
  return std::min(milliseconds(value), milliseconds(core::kMaxConfigSeconds * 1000));
}

// One dial: what the dial thread leaves for the supervisor. Shared, so a dial thread that the
// supervisor abandoned still has it.
struct DialAttempt {
  base::Mutex mu;
  std::condition_variable_any done_cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  base::Result<std::unique_ptr<cloud::ConnectionInterface>> result GUARDED_BY(mu);
};

}  // namespace

base::Result<ConnectionInfo> collectConnectionInfo() {
  ConnectionInfo info;
  auto tenant = core::GetConfig(core::kConfigTenant);
  if (!tenant) {
    ORRA_ERROR(ServiceLog(), "GetConfig for tenant failed {}", tenant.error());
    return base::Fail(tenant.error());
  }
  auto domain = core::GetConfig(core::kConfigDomain);
  if (!domain) {
    ORRA_ERROR(ServiceLog(), "GetConfig for domain failed {}", domain.error());
    return base::Fail(domain.error());
  }
  auto key = vault::GetPrivateKey();
  if (!key) {
    ORRA_ERROR(ServiceLog(), "GetPrivateKey failed {}", key.error());
    return base::Fail(key.error());
  }
  return ConnectionInfo{std::move(*tenant), std::move(*domain), std::move(*key)};
}

SupervisorTiming timingFromConfig() {
  SupervisorTiming timing;
  timing.backoff_unit = testSetting(kConfigTestBackoffUnit, timing.backoff_unit);
  timing.answer_wait = testSetting(kConfigTestAnswerWait, timing.answer_wait);
  timing.upload_pause = testSetting(kConfigTestUploadPause, timing.upload_pause);
  return timing;
}

milliseconds backoffDelay(int failures, milliseconds unit) {
  // 2^4 - 1 already passes the cap; larger counts must not overflow the shift.
  const int64_t units = failures >= 4 ? 10 : std::min<int64_t>((int64_t{1} << failures) - 1, 10);
  return unit * units;
}

std::string DurationText(milliseconds d) {
  const int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  if (ms >= 60000) out = fmt::format("{}m", ms / 60000);
  const int64_t rest = ms % 60000;
  std::string seconds = fmt::format("{}.{:03}", rest / 1000, rest % 1000);
  while (seconds.back() == '0') seconds.pop_back();
  if (seconds.back() == '.') seconds.pop_back();
  return out + seconds + "s";
}

Supervisor::~Supervisor() = default;

void Supervisor::startWebsocketThreads(std::stop_token stop) {
  ORRA_INFO(ServiceLog(), "[websocketThreads] start");
  std::jthread loop([this, stop] { supervise(stop); });
  base::SleepFor(std::chrono::nanoseconds::max(), stop);
  {
    // Ends the current cycle's conversation, which ends the cycle and lets the loop see the stop.
    base::MutexLock lock(dial_mu_);
    if (last_conn_) last_conn_->Close().IgnoreError();
  }
  loop.join();
  // A loop that ended on a status it does not serve leaves its cycle running until now.
  cycle_.reset();
  // A connection joins its I/O thread when it goes: let the last one go now, not at exit.
  links_.conversation.SetConn(nullptr);
  {
    base::MutexLock lock(dial_mu_);
    last_conn_.reset();
  }
  ORRA_INFO(ServiceLog(), "[websocketThreads] stopped");
}

void Supervisor::supervise(std::stop_token stop) {
  cloud::conversation& conversation = links_.conversation;
  for (;;) {
    if (stop.stop_requested()) return;
    if (links_.flags.Get(core::FlagDisconnectedMock)) {
      ORRA_INFO(ServiceLog(), "DisconnectedMock set, don't connect");
      base::SleepFor(links_.timing.disconnected_pause, stop);
      continue;
    }
    const std::string status = links_.device_status();
    if (statusEndsSupervisor(status)) {
      ORRA_INFO(ServiceLog(), "deviceStatus go into {}, break", status);
      return;
    }
    const milliseconds wait = backoffDelay(failures_, links_.timing.backoff_unit);
    ORRA_INFO(ServiceLog(), "sleep {}", DurationText(wait));
    if (!base::SleepFor(wait, stop)) return;

    auto info = links_.connection_info();
    if (!info) {
      ORRA_ERROR(ServiceLog(), "collectConnectionInfo failed: {}", info.error());
      ++failures_;
      continue;
    }
    ORRA_INFO(ServiceLog(), "connect to server '{}'", info->domain);
    auto dialled = dialUntilStop(*info, stop);
    if (!dialled) return;
    if (!*dialled) {
      ORRA_WARN(ServiceLog(), "create connection failed: {}", dialled->error());
      ++failures_;
      continue;
    }
    ORRA_INFO(ServiceLog(), "connect to server '{}' success", info->domain);
    conversation.Reset();
    conversation.SetConn(**dialled);

    if (status == core::status::kRebootNeeded) {
      // The one cycle of this process: the connection stays open until the service stops.
      rebootNeededDo().IgnoreError();
      return;
    }

    startCycle(stop);
    if (base::Error err = getInitInfo(cycle_->scope.Token()); err.failed()) {
      if (links_.device_status() == core::status::kRestricted) {
        ORRA_WARN(ServiceLog(), "getInitInfo failed: {}", err);
      } else {
        ORRA_ERROR(ServiceLog(), "getInitInfo failed: {}", err);
        ++failures_;
        conversation.Close().IgnoreError();
        cycle_->group.Wait();
        continue;
      }
    }
    failures_ = 0;

    const std::string current = links_.device_status();
    const cloud::MessageRoute* route = routeFor(current);
    if (route == nullptr) {
      // The cycle keeps its device-status-phase map until its connection ends.
      ORRA_INFO(ServiceLog(), "deviceStatus go into {}, break", current);
      return;
    }
    conversation.SetRouteMap(*route);
    if (current == core::status::kApproved) {
      // Logged by the sync; the answers arrive on the dispatch thread.
      links_.sync_service->SyncUser(false).IgnoreError();
    }
    links_.flags.Set({core::FlagWebsocketConnected});
    ORRA_INFO(ServiceLog(), "Websocket connected ({})", current);
    // Ends when the connection does: closed by the cloud, a handler, the pipe or the stop.
    cycle_->group.Wait();
    conversation.Close().IgnoreError();
    links_.flags.Unset({core::FlagWebsocketConnected});
  }
}

std::optional<base::Result<std::shared_ptr<cloud::ConnectionInterface>>> Supervisor::dialUntilStop(
    const ConnectionInfo& info, std::stop_token stop) {
  base::MutexLock lock(dial_mu_);
  if (stop.stop_requested()) return std::nullopt;
  auto attempt = std::make_shared<DialAttempt>();
  // Detached on purpose: a dial can hang for the whole handshake time-out (or in a name
  // lookup), far past the stop limit. It keeps only `attempt` and a copy of the dial.
  std::thread([attempt, dial = links_.dial, info] {
    auto result = dial(info);
    base::MutexLock lock(attempt->mu);
    if (attempt->abandoned) {
      lock.Unlock();
      // Nobody will use it: the late result is discarded.
      if (result && *result) (*result)->Close().IgnoreError();
      return;
    }
    attempt->result = std::move(result);
    attempt->done = true;
    attempt->done_cv.notify_all();
  }).detach();

  base::MutexLock attempt_lock(attempt->mu);
  if (!attempt->done_cv.wait(attempt_lock.native(), stop,
                             [&]() REQUIRES(attempt->mu) { return attempt->done; })) {
    attempt->abandoned = true;
    return std::nullopt;
  }
  if (!attempt->result) return base::Fail(attempt->result.error());
  last_conn_ = std::shared_ptr<cloud::ConnectionInterface>(std::move(*attempt->result));
  return last_conn_;
}

void Supervisor::startCycle(std::stop_token stop) {
  cycle_ = std::make_unique<Cycle>(stop);
  Cycle& cycle = *cycle_;
  const std::stop_token scope = cycle.scope.Token();
  cycle.group.Add(3);
  cycle.threads.emplace_back([this, &cycle, scope] {
    links_.reporter.runReporter(scope);
    cycle.group.Done();
  });
  cycle.threads.emplace_back([this, &cycle] { runConversation(cycle); });
  cycle.threads.emplace_back([this, &cycle, scope] {
    links_.uploader(scope);
    cycle.group.Done();
  });
}

void Supervisor::runConversation(Cycle& cycle) {
  ORRA_INFO(ServiceLog(), "Conversation start");
  links_.conversation.Run();
  cycle.scope.Cancel();
  ORRA_INFO(ServiceLog(), "Conversation stop");
  cycle.group.Done();
}

bool Supervisor::awaitFlag(core::Flag flag, std::stop_token cycle) const {
  // The answer usually arrives within milliseconds; the flag set's own 100 ms poll would add
  // up to a tenth of a second to each of the two waits of every connection.
  constexpr milliseconds kPoll{2};
  const auto deadline = std::chrono::steady_clock::now() + links_.timing.answer_wait;
  while (!links_.flags.Get(flag)) {
    if (std::chrono::steady_clock::now() >= deadline || !base::SleepFor(kPoll, cycle)) {
      return links_.flags.Get(flag);
    }
  }
  return true;
}

base::Error Supervisor::getInitInfo(std::stop_token cycle) {
  links_.flags.Unset({core::FlagDeviceStatusReady});
  // The master key is fetched once per process; it stays held afterwards.
  const bool first = !links_.master_key_held();
  if (first) {
    links_.conversation.SetRouteMap(links_.routes.master_key_phase);
    ORRA_RETURN_IF_ERROR(getMasterKey());
    if (!awaitFlag(core::FlagMasterKeyReady, cycle)) {
      return base::Error::New("master key is not ready in time");
    }
  }
  // Tried again each cycle until it works: a set-up that failed once (a full disk, an I/O
  // error) would otherwise leave the database shut for the life of the process.
  // Only the first failure ends its cycle: a lasting one (no r key) must not keep the device
  // from connecting, reporting and syncing.
  if (!links_.flags.Get(core::FlagVerifierDbReady)) {
    if (base::Error err = links_.init_verifier_db(); err.failed()) {
      if (first) return err;
      ORRA_ERROR(ServiceLog(), "Verifier db not ready, tried again at the next connection: {}",
                 err);
    } else {
      links_.flags.Set({core::FlagVerifierDbReady});
      ORRA_INFO(ServiceLog(), "Verifier db ready");
    }
  }
  links_.conversation.SetRouteMap(links_.routes.device_status_phase);
  ORRA_RETURN_IF_ERROR(updateDeviceStatus());
  if (!awaitFlag(core::FlagDeviceStatusReady, cycle)) {
    return base::Error::New("device status is not ready in time");
  }
  return {};
}

namespace {

base::Error logBufferFailure(base::Error err) {
  if (err.failed()) ORRA_ERROR(ServiceLog(), "Failed to BufferResponse {}", err);
  return err;
}

}  // namespace

base::Error Supervisor::getMasterKey() {
  return logBufferFailure(links_.conversation.BufferResponse(protocol::kChannelDeviceMetaKey,
                                                             protocol::GetDeviceMetaKey{}));
}

base::Error Supervisor::updateDeviceStatus() {
  return logBufferFailure(links_.conversation.BufferResponse(protocol::kChannelDeviceStatus,
                                                             protocol::GetDeviceStatus{}));
}

base::Error Supervisor::rebootNeededDo() {
  links_.conversation.SetRouteMap(links_.routes.dummy);
  // The conversation's loops never run in this cycle: each report is written at once.
  if (base::Error err = links_.reporter.reportSystemStatus(); err.failed()) {
    ORRA_ERROR(ServiceLog(), "reportSystemStatus failed {}", err);
  } else if (base::Error sent = links_.conversation.SendResponse(); sent.failed()) {
    ORRA_ERROR(ServiceLog(), "SendResponse for reportSystemStatus failed {}", sent);
  }
  if (base::Error err = links_.reporter.reportSystemInfo(); err.failed()) {
    ORRA_ERROR(ServiceLog(), "reportSystemInfo failed {}", err);
    return err;
  }
  if (base::Error sent = links_.conversation.SendResponse(); sent.failed()) {
    ORRA_ERROR(ServiceLog(), "SendResponse for reportSystemInfo failed {}", sent);
    return sent;
  }
  return {};
}

const cloud::MessageRoute* Supervisor::routeFor(std::string_view status) const {
  if (status == core::status::kStaged) return &links_.routes.staged;
  if (status == core::status::kRestricted) return &links_.routes.restricted;
  if (status == core::status::kApproved) return &links_.routes.approved;
  return nullptr;
}

}  // namespace orra::agent
