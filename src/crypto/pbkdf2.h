#pragma once

// PBKDF2-HMAC-SHA256 and the directory's password scheme built on it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::crypto {

// `length` bytes of PBKDF2 with HMAC-SHA256.
base::Result<std::string> Pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                           int iterations, size_t length);

// The password scheme named by hash_type "pbkdf2-sha256" with hash_meta {"iterations":N}:
//   x = PBKDF2-HMAC-SHA256(password, salt bytes, N, 32 bytes), read as an unsigned big-endian
//   number by the SRP client. The salt bytes are the minimal big-endian bytes of the salt
//   number, as the agent sends them. The directory and every logon client derive x this way.
inline constexpr std::string_view kHashTypePbkdf2 = "pbkdf2-sha256";
inline constexpr size_t kPasswordXSize = 32;
// At most ten million iterations: a larger count from the directory is refused rather than
// letting one logon take minutes.
inline constexpr int64_t kMaxPbkdf2Iterations = 10'000'000;

// The bytes of x for a password under the scheme that hash_type and hash_meta name.
base::Result<std::string> PasswordX(std::string_view hash_type, std::string_view hash_meta,
                                    std::string_view password, std::string_view salt);

}  // namespace orra::crypto
