#include <memory>
#include <mutex>
#include <thread>

#include "agent/peer_accounts.h"
#include "agent/startup_hooks.h"
#include "agent/wiring.h"
#include "base/cancel.h"
#include "core/device_status.h"
#include "logon/protocol/ipc_log.h"
#include "logon/server.h"
#include "platform/system_paths.h"

namespace orra::agent {

namespace {

// The pause before a server is rebuilt after an accept failure, so a failure that repeats at
// once does not spin.
constexpr std::chrono::milliseconds kRebuildPause{100};

}  // namespace

void startIpcThread(std::stop_token stop, const std::function<void()>& listening) {
  ORRA_INFO(logon::IpcLog(), "[ipcThread] start");
  ORRA_INFO(logon::IpcLog(), "create ipc server");
  std::mutex mu;  // guards `current` between the server task and the stop below
  std::unique_ptr<logon::Server> current;
  logon::Handshake handshake = ProcessHandshake();
  // Ends when the service stops, or when the task gives up (no server can be made).
  base::CancelScope ended(stop);
  const auto serve = [&] {
    while (!stop.stop_requested()) {
      logon::Server* server = nullptr;
      {
        std::lock_guard lock(mu);
        if (stop.stop_requested()) return;
        // An accept failure ended the last server; its socket goes before the new one binds.
        if (current) current->Close().IgnoreError();
        // The table follows the device status of the moment; a rebuild reads it again.
        auto router = logon::getIpcRouteMap(ProcessDeviceStatus().Get(), ProcessActionLinks(stop));
        auto made = logon::NewServer(
            platform::PipePath(), logon::MakeServerHandlers(handshake.AsHandler(), router),
            [](uid_t uid) { return LocalAccountOfPeer(uid, ProcessLocalAccounts().api()); });
        if (!made) {
          ORRA_ERROR(logon::IpcLog(), "create ipc server failed: {}", made.error());
          return;
        }
        current = std::move(*made);
        server = current.get();
      }
      listening();
      while (server->Handle().ok()) {
      }
      base::SleepFor(kRebuildPause, stop);
    }
  };
  std::jthread task([&] {
    serve();
    ended.Cancel();
  });
  base::SleepFor(std::chrono::nanoseconds::max(), ended.Token());
  {
    std::lock_guard lock(mu);
    // Closing ends the pending accept; the close waits for open connections to end.
    if (current) current->Close().IgnoreError();
  }
  task.join();
  ORRA_INFO(logon::IpcLog(), "[ipcThread] stopped");
}

}  // namespace orra::agent
