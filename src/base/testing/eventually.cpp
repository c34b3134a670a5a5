#include "base/testing/eventually.h"

#include <thread>

namespace orra::base::testing {

// Polls the condition every 10 ms until the deadline passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A final check counts a condition that became true during the last sleep.
  return condition();
}

}  // namespace orra::base::testing
