#pragma once

// The sealed-data format of keys and secrets: AES-GCM with a 12-byte random nonce and a 16-byte
// tag, no additional data. Sealed form: nonce | ciphertext | tag. The key length selects
// AES-128/192/256.

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/aes_gcm.h"

namespace orra::vault {

inline constexpr size_t kNonceSize = crypto::kGcmNonceSize;
inline constexpr size_t kTagSize = crypto::kGcmTagSize;

// Errors: "Failed to new cipher (%w)" (key not 16, 24 or 32 bytes), "Failed to new GCM (%w)",
// a random source failure as it is.
base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);
// Errors: as Encrypt, and "Failed to decrypt (%w)" for sealed bytes that are too short or
// fail authentication.
base::Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

}  // namespace orra::vault
