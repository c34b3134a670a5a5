#pragma once

#include <chrono>
#include <string_view>

#include "agent/startup_hooks.h"
#include "base/cancel.h"
#include "log/logger.h"
#include "platform/service_host.h"

namespace orra::agent {

// "lib_service"
log::Logger& ServiceLog();

platform::ServiceConfig LoadServiceConfig();

// The service object: Start runs the start-up sequence on its own thread; Stop cancels the
// process's stop scope and waits a bounded time for the workers.
class program : public platform::ServiceProgram {
 public:
  explicit program(StartupHooks hooks,
                   std::chrono::milliseconds stop_limit = std::chrono::seconds(5));

  base::Error Start() override;
  base::Error Stop() override;
  // The start-up sequence; returns when it gives up or when every worker has ended.
  void run();

 private:
  // Starts one worker counted by the worker group.
  void startWorker(const std::function<void(std::stop_token)>& body, std::string_view name);
  // Runs an optional start-up step; false when this build has none.
  bool has(const auto& hook, std::string_view name);

  const StartupHooks hooks_;
  const std::chrono::milliseconds stop_limit_;
  base::WaitGroup workers_;
};

}  // namespace orra::agent
