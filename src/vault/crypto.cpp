/*
 * Seals and opens data with AES-GCM: Encrypt and Decrypt each build a fresh cipher from the key
 * through newCipher, then call Seal or Open on it. The file also provides the shared "lib_crypto"
 * logger.
 */
#include "vault/crypto.h"

#include "vault/crypto_log.h"

namespace orra::vault {
namespace {

base::Result<crypto::AesGcm> newCipher(std::string_view key) {
  auto cipher = crypto::AesGcm::New(key);
  if (cipher) return cipher;
  const base::Error& cause = cipher.error();
  // A wrong key length gets the cipher message, and any other construction failure gets the GCM
  // one; the cause stays matchable with Is().
  if (cause.Is(crypto::ErrInvalidKeySize())) {
    return base::Fail(base::Wrapf(cause, "Failed to new cipher ({})", cause));
  }
  return base::Fail(base::Wrapf(cause, "Failed to new GCM ({})", cause));
}

}  // namespace

log::Logger& CryptoLog() {
  static log::Logger& l = log::New("lib_crypto");
  return l;
}

base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  ORRA_ASSIGN_OR_RETURN(crypto::AesGcm cipher, newCipher(key));
  return cipher.Seal(plaintext);
}

base::Result<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  ORRA_ASSIGN_OR_RETURN(crypto::AesGcm cipher, newCipher(key));
  return cipher.Open(sealed).map_error(
      [](const base::Error& cause) { return base::Wrapf(cause, "Failed to decrypt ({})", cause); });
}

}  // namespace orra::vault
