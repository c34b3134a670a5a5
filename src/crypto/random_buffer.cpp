#include "crypto/random_buffer.h"

#include <pthread.h>

#include <atomic>

#include "crypto/random.h"

namespace orra::crypto {
namespace {

std::atomic<uint64_t> forks{0};

void countFork() { forks.fetch_add(1, std::memory_order_relaxed); }

// How many forks made this process, counting from 1; 0 when forks cannot be told apart.
uint64_t forkGeneration() {
  static const bool watched = ::pthread_atfork(nullptr, nullptr, countFork) == 0;
  return watched ? forks.load(std::memory_order_relaxed) + 1 : 0;
}

}  // namespace

base::Result<std::string> RandomBuffer::Take(size_t n) {
  const uint64_t generation = forkGeneration();
  // Without a way to see a fork, a copy of the block could be handed out twice: draw each time.
  if (generation == 0 || n > block_size_) return RandomBytes(n);
  if (generation != drawn_in_ || block_.size() - used_ < n) {
    ORRA_ASSIGN_OR_RETURN(block_, RandomBytes(block_size_));
    used_ = 0;
    drawn_in_ = generation;
  }
  std::string out = block_.substr(used_, n);
  used_ += n;
  return out;
}

}  // namespace orra::crypto
