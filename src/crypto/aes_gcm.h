#pragma once

// AES in Galois/Counter Mode with a 12-byte nonce and a 16-byte tag and no additional data.
// Sealed form: nonce || ciphertext || tag. The key length picks AES-128, -192 or -256.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/openssl.h"

namespace orra::crypto {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Wrapped by the error for a key that is not 16, 24 or 32 bytes ("invalid key size %d").
const base::Error& ErrInvalidKeySize();
// Sealed bytes that are too short or fail authentication (under a wrong key, for instance).
const base::Error& ErrMessageAuthentication();

// Keyed once; each message only sets its nonce. Not for concurrent use.
class AesGcm {
 public:
  // Fails with ErrInvalidKeySize, or with the library's error.
  static base::Result<AesGcm> New(std::string_view key);

  // Seals under a fresh random nonce; a failing random source is returned as it is.
  base::Result<std::string> Seal(std::string_view plaintext);
  // Seals under the given nonce, which must be kGcmNonceSize bytes and never reused.
  base::Result<std::string> SealWithNonce(std::string_view nonce, std::string_view plaintext);
  // Fails with ErrMessageAuthentication (the plaintext is never released then).
  base::Result<std::string> Open(std::string_view sealed);

 private:
  AesGcm(CipherCtx seal, CipherCtx open) : seal_(std::move(seal)), open_(std::move(open)) {}
  CipherCtx seal_;
  CipherCtx open_;
};

}  // namespace orra::crypto
