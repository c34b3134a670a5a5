#pragma once

#include <chrono>
#include <thread>

namespace orra::agent::testing {

// Polls `pred` every 2 ms until it holds or `limit` passes; its last answer. The bound only
// guards against a hang, so it is generous for loaded machines.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    if (pred()) return true;
  }
  return pred();
}

}  // namespace orra::agent::testing
