#pragma once

// A process launcher for tests: records what it was asked to start, starts nothing, and fails
// on demand.

#include <mutex>
#include <vector>

#include "platform/operation_failures.h"
#include "platform/process_launcher.h"

namespace orra::platform::fake {

class FakeProcessLauncher : public ProcessLauncher {
 public:
  enum class Op { kStartDetached };

  OperationFailures<Op>& failures() { return failures_; }
  // Every request, failed ones included, in order.
  std::vector<LaunchRequest> Requests();

  base::Error StartDetached(const LaunchRequest& request) override;

 private:
  std::mutex mu_;
  std::vector<LaunchRequest> requests_;
  OperationFailures<Op> failures_;
};

}  // namespace orra::platform::fake
