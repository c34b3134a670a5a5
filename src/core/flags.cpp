/*
 * Keeps readiness flags in a map under a reader-writer lock and lets a thread wait for a flag by
 * polling it.
 */
#include "core/flags.h"

#include <mutex>

#include "base/cancel.h"

namespace orra::core {

void FlagWatcher::Set(std::initializer_list<Flag> flags) {
  base::WriterLock lock(mu_);
  for (Flag f : flags) flags_[f] = true;
}

void FlagWatcher::Unset(std::initializer_list<Flag> flags) {
  base::WriterLock lock(mu_);
  for (Flag f : flags) flags_[f] = false;
}

bool FlagWatcher::Get(Flag flag) const {
  base::ReaderLock lock(mu_);
  auto it = flags_.find(flag);
  // A flag that was never set has no entry and reads false.
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(Flag flag, bool wanted, std::stop_token scope,
                       std::chrono::milliseconds timeout) const {
  constexpr auto kPoll = std::chrono::milliseconds(100);
  // Counts whole 100 ms rounds. A 300 ms time-out gives 3, so the flag is looked at four times
  // over about 300 ms; 50 ms gives 0, a single look.
  const int64_t rounds = timeout / kPoll;
  int64_t count = 0;
  while (true) {
    if (Get(flag) == wanted) return true;
    // A negative time-out skips the count, leaving only the token to end the wait.
    if (timeout >= std::chrono::milliseconds::zero()) {
      if (count >= rounds) return false;
      ++count;
    }
    if (!base::SleepFor(kPoll, scope)) return false;
  }
}

std::unique_ptr<FlagWatcher> NewFlagWatcher() { return std::make_unique<FlagWatcher>(); }

}  // namespace orra::core
