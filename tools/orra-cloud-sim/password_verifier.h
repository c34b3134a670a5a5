#pragma once

// The directory's password scheme: how a user's password becomes the SRP private key x and
// the verifier v the cloud hands out. hash_type names the scheme and hash_meta carries its
// parameters, so the logon client can derive the same x from the typed password:
//   hash_type "pbkdf2-sha256", hash_meta {"iterations":N}
//   x = PBKDF2-HMAC-SHA256(password, salt bytes, N, 32 bytes) read as an unsigned big-endian
//   number; v = g^x mod N of the logon group (RFC 5054 2048-bit).
// The salt bytes are the minimal big-endian bytes of the salt number, as the agent sends them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::cloudsim {

inline constexpr std::string_view kHashTypePbkdf2 = "pbkdf2-sha256";
inline constexpr int kDefaultIterations = 10000;

struct PasswordVerifier {
  std::string hash_type;
  std::string hash_meta;
  std::string salt_hex;
  std::string verifier_hex;
};

// A fresh random salt and the verifier of `password`.
base::Result<PasswordVerifier> MakePasswordVerifier(std::string_view password,
                                                    int iterations = kDefaultIterations);

// The bytes of x for a password under the scheme that hash_type and hash_meta name.
base::Result<std::string> PasswordX(std::string_view hash_type, std::string_view hash_meta,
                                    std::string_view password, std::string_view salt);

}  // namespace orra::cloudsim
