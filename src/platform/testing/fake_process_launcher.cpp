/*
 * Records every launch request, under a mutex, then answers with the operation's failure switch.
 */
#include "platform/testing/fake_process_launcher.h"

namespace orra::platform::fake {

std::vector<LaunchRequest> FakeProcessLauncher::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

base::Error FakeProcessLauncher::StartDetached(const LaunchRequest& request) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so failed requests still show in Requests().
    requests_.push_back(request);
  }
  return failures_.Check(Op::kStartDetached);
}

}  // namespace orra::platform::fake
