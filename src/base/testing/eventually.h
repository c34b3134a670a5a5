#pragma once

#include <chrono>
#include <functional>

namespace orra::base::testing {

// Asks `condition` every few milliseconds until it holds or `timeout` passes; its last answer.
// The time-out only guards against a hang, so callers give generous ones: a loaded machine is
// slow, and speed is never what a test checks.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace orra::base::testing
