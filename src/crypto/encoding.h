#pragma once

// Base64 (standard alphabet, padded) and hexadecimal.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::crypto {

std::string Base64Encode(std::string_view bytes);
// Length of the padded Base64 form of n bytes: 4*ceil(n/3).
constexpr size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }
// Writes the padded Base64 form of `bytes` to out[0, Base64EncodedSize) and nothing more, so a
// secret can be encoded straight into memory the caller protects.
void Base64EncodeTo(std::string_view bytes, char* out);
// Strict: padding required, no white space, nothing after the padding.
// Error: "illegal base64 data at input byte %d".
base::Result<std::string> Base64Decode(std::string_view text);

// Lowercase, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Writes the 2*n digits of `bytes` to out and nothing more.
void HexEncodeTo(std::string_view bytes, char* out);
// Either letter case; an odd length or a non-digit fails.
base::Result<std::string> HexDecode(std::string_view text);

}  // namespace orra::crypto
