/*
 * Computes 128-bit FNV-1 with native 128-bit arithmetic, then writes the state as 16 bytes, most
 * significant first.
 */
#include "crypto/fnv.h"

namespace orra::crypto {

std::string Fnv1_128(std::string_view data) {
  using u128 = unsigned __int128;
  const u128 prime = (u128{1} << 88) + 0x13b;
  u128 hash = (u128{0x6c62272e07bb0142} << 64) | 0x62b821756295c58d;
  for (unsigned char c : data) {
    hash *= prime;  // modulo 2^128 by unsigned overflow
    hash ^= c;
  }
  std::string out(16, '\0');
  // Fills the lowest byte into the last slot first.
  for (int i = 15; i >= 0; --i, hash >>= 8)
    out[static_cast<size_t>(i)] = static_cast<char>(hash & 0xff);
  return out;
}

}  // namespace orra::crypto
