#pragma once

// The one authenticated cipher of the agent: AES-GCM with a 12-byte random nonce and a
// 16-byte tag, no additional data. Sealed form: nonce | ciphertext | tag. The key length
// selects AES-128/192/256.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::vault {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Errors: "Failed to new cipher (%w)" (key not 16, 24 or 32 bytes), "Failed to new GCM (%w)",
// a random source failure as it is.
base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);
// Errors: as Encrypt, and "Failed to decrypt (%w)" for sealed bytes that are too short or
// fail authentication.
base::Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Length of the padded Base64 form of n bytes: 4*ceil(n/3).
constexpr size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }
// Writes the padded Base64 form of `bytes` to out[0, Base64EncodedSize) and nothing more.
void Base64EncodeTo(std::string_view bytes, char* out);
// Strict: padding required, no white space. Error: "illegal base64 data at input byte %d".
base::Result<std::string> Base64Decode(std::string_view text);

// n random bytes from the system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);

}  // namespace orra::vault
