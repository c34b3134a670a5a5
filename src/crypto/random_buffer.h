#pragma once

// Random bytes drawn from the library a block at a time and handed out in small pieces. One draw
// costs about what a kilobyte of output does, so a source of many small values (the nonce of
// every logon frame) draws once per block instead of once per value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace orra::crypto {

// For values that are not secret, such as nonces that go out beside their ciphertext: the block
// waits in ordinary memory. Not for concurrent use.
class RandomBuffer {
 public:
  static constexpr size_t kDefaultBlock = 384;

  explicit RandomBuffer(size_t block = kDefaultBlock) : block_size_(block) {}

  // n bytes no one was handed before; fails as RandomBytes does. A child made by fork drops the
  // block it inherited, so parent and child never hand out the same bytes.
  base::Result<std::string> Take(size_t n);

 private:
  const size_t block_size_;
  std::string block_;
  size_t used_ = 0;
  uint64_t drawn_in_ = 0;  // the fork generation the block was drawn in
};

}  // namespace orra::crypto
