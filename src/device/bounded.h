#pragma once

// A bound on sources that can hang (statvfs of a root on a stalled network file system; sysfs
// and procfs reads are not expected to). The caller waits at most the limit; a late answer is
// dropped. Each call costs a thread, so only sources worth it go through here.

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/error.h"

namespace orra::device {

inline constexpr std::chrono::seconds kSourceTimeLimit{60};

// The query did not answer within its limit.
const base::Error& ErrSourceDeadline();

template <typename T>
base::Result<T> RunWithin(std::chrono::milliseconds limit, std::function<base::Result<T>()> query) {
  std::packaged_task<base::Result<T>()> task(std::move(query));
  std::future<base::Result<T>> answer = task.get_future();
  // Detached on purpose: a query stuck in the kernel cannot be interrupted, and the caller must
  // not wait for it. The task's shared state takes the late answer, which nobody reads.
  std::thread(std::move(task)).detach();
  if (answer.wait_for(limit) == std::future_status::timeout) {
    return base::Fail(ErrSourceDeadline());
  }
  return answer.get();
}

}  // namespace orra::device
