/*
 * Zeroes memory through OpenSSL's cleanse and compares strings with CRYPTO_memcmp after checking
 * that their lengths match.
 */
#include "crypto/secure_memory.h"

#include <openssl/crypto.h>

namespace orra::crypto {

void Wipe(std::span<char> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orra::crypto
