#include <memory>
#include <mutex>
#include <thread>

#include "agent/startup_hooks.h"
#include "logon/envelope.h"
#include "logon/ipc_log.h"
#include "logon/server.h"
#include "platform/system_paths.h"

namespace orra::agent {

namespace {

// The pause before a server is rebuilt after an accept failure, so a failure that repeats at
// once does not spin.
constexpr std::chrono::milliseconds kRebuildPause{100};

// This build has neither the handshake nor the actions: every request is refused as one the
// agent does not offer, and no connection is ever authenticated.
logon::ServerHandlers NoActions() {
  logon::ServerHandlers handlers;
  handlers.handshake = [](const base::json::Raw&, logon::IChannel& channel,
                          std::stop_token) -> base::Result<std::string> {
    logon::responseError(channel, logon::kCodeInvalidRequest, "invalid request");
    return base::Fail(base::Error::New("the handshake is not part of this build"));
  };
  handlers.router = [](bool, const logon::Request&, logon::IChannel& channel, std::stop_token) {
    logon::responseError(channel, logon::kCodeInvalidRequest, "invalid request");
  };
  return handlers;
}

}  // namespace

void startIpcThread(std::stop_token stop, const std::function<void()>& listening) {
  ORRA_INFO(logon::IpcLog(), "[ipcThread] start");
  ORRA_INFO(logon::IpcLog(), "create ipc server");
  std::mutex mu;  // guards `current` between the server task and the stop below
  std::unique_ptr<logon::Server> current;
  std::jthread task([&] {
    while (!stop.stop_requested()) {
      logon::Server* server = nullptr;
      {
        std::lock_guard lock(mu);
        if (stop.stop_requested()) return;
        // An accept failure ended the last server; its socket goes before the new one binds.
        if (current) current->Close().IgnoreError();
        auto made = logon::NewServer(platform::PipePath(), NoActions());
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
  });
  base::SleepFor(std::chrono::nanoseconds::max(), stop);
  {
    std::lock_guard lock(mu);
    // Closing ends the pending accept; the close waits for open connections to end.
    if (current) current->Close().IgnoreError();
  }
  task.join();
  ORRA_INFO(logon::IpcLog(), "[ipcThread] stopped");
}

}  // namespace orra::agent
