#pragma once

// The connection supervisor: the body of the WebSocket worker thread. It dials the signed
// connection, runs the start-up exchange of each connection cycle, installs the channel
// handlers the device status allows and reconnects with a back-off until the service stops or
// the device status says to give up.
//
// Threads: the worker thread (waits for the stop, then closes the last connection), the
// supervisor loop, one detached dial thread per attempt, and per cycle the reporter, the
// conversation and the uploader. A dial that hangs past the stop is abandoned: its thread
// holds only shared state and closes a connection it gets too late.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/reporter.h"
#include "agent/route_maps.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "cloud/conversation.h"
#include "cloud/message_connection.h"
#include "core/flags.h"
#include "directory/sync_service.h"

namespace orra::agent {

// What a dial needs. The private key text is a secret: never log this record.
struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  std::string private_key;
};

// Tenant, domain and private key, read in this order; the first failure is logged and returned.
base::Result<ConnectionInfo> collectConnectionInfo();

struct SupervisorTiming {
  // Back-off after f consecutive failures: min(2^f - 1, 10) units.
  std::chrono::milliseconds backoff_unit{1000};
  // How long the start-up exchange waits for the master key and for the device status.
  std::chrono::milliseconds answer_wait{30000};
  // The pause between two looks at the disconnect switch.
  std::chrono::milliseconds disconnected_pause{1000};
  // The activity uploader's pause after each upload.
  std::chrono::milliseconds upload_pause{60000};
};

// Test-only settings in the data folder shorten the back-off unit and the answer waits:
// "test_backoff_unit_ms", "test_answer_wait_ms" and "test_upload_pause_ms" (whole
// milliseconds, at least 1). Without
// them the production values stand.
SupervisorTiming timingFromConfig();

// min(2^failures - 1, 10) units.
std::chrono::milliseconds backoffDelay(int failures, std::chrono::milliseconds unit);

// The default form of a duration in log lines, of whole milliseconds: "0s", "300ms", "1.5s",
// "10s", "1m30s".
std::string DurationText(std::chrono::milliseconds d);

class Supervisor {
 public:
  using Dial = std::function<base::Result<std::unique_ptr<cloud::ConnectionInterface>>(
      const ConnectionInfo&)>;

  struct Links {
    cloud::conversation& conversation;
    core::FlagWatcher& flags;
    Reporter& reporter;
    RouteMaps routes;
    std::shared_ptr<directory::ISyncService> sync_service;
    std::function<std::string()> device_status;
    std::function<base::Result<ConnectionInfo>()> connection_info;
    // Runs on its own thread and may outlive the supervisor: it must hold nothing of it.
    Dial dial;
    std::function<bool()> master_key_held;
    std::function<base::Error()> init_verifier_db;
    // The activity uploader of one cycle; runs until the token ends.
    std::function<void(std::stop_token)> uploader;
    SupervisorTiming timing;
  };

  explicit Supervisor(Links links) : links_(std::move(links)) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  // The worker thread: returns once `stop` is cancelled and the supervisor loop has ended.
  void startWebsocketThreads(std::stop_token stop);

 private:
  // The threads of one connection cycle and the scope that ends them.
  struct Cycle {
    explicit Cycle(std::stop_token parent) : scope(std::move(parent)) {}
    base::CancelScope scope;
    base::WaitGroup group;
    std::vector<std::jthread> threads;
  };

  void supervise(std::stop_token stop);
  // The dial on its own thread. Nothing when `stop` came first (the dial is abandoned).
  std::optional<base::Result<std::shared_ptr<cloud::ConnectionInterface>>> dialUntilStop(
      const ConnectionInfo& info, std::stop_token stop);
  void startCycle(std::stop_token stop);
  void runConversation(Cycle& cycle);
  base::Error getInitInfo(std::stop_token cycle);
  // Waits for `flag` up to the answer wait; false when it ran out or the cycle ended first.
  bool awaitFlag(core::Flag flag, std::stop_token cycle) const;
  base::Error getMasterKey();
  base::Error updateDeviceStatus();
  base::Error rebootNeededDo();
  // The map of a status that keeps a connection; null for any other status.
  const cloud::MessageRoute* routeFor(std::string_view status) const;

  Links links_;
  int failures_ = 0;
  // Keeps a dial start and the final close apart.
  base::Mutex dial_mu_;
  std::shared_ptr<cloud::ConnectionInterface> last_conn_ GUARDED_BY(dial_mu_);
  std::unique_ptr<Cycle> cycle_;
};

}  // namespace orra::agent
