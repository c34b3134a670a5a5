#pragma once

#include <string>
#include <string_view>

namespace orra::crypto {

// 128-bit FNV-1 (multiply, then xor each byte; not FNV-1a): 16 bytes, most significant first.
// Not a cryptographic hash; it only spreads identifiers.
std::string Fnv1_128(std::string_view data);

}  // namespace orra::crypto
