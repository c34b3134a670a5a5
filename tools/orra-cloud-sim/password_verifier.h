#pragma once

// The directory's records for a password: a fresh salt and the SRP verifier v = g^x mod N of the
// logon group (RFC 5054 2048-bit), where x comes from the password by the scheme that
// crypto::PasswordX implements ("pbkdf2-sha256"). The logon client derives the same x from the
// typed password.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::cloudsim {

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

}  // namespace orra::cloudsim
