#pragma once

// RSASSA-PKCS1-v1_5 signatures over SHA-256.

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/openssl.h"

namespace orra::crypto {

// An RSA private key from PKCS #1 DER (RSAPrivateKey); trailing bytes are refused.
base::Result<Pkey> ParsePkcs1PrivateKey(std::string_view der);
// The signature of SHA-256(data) under `key`.
base::Result<std::string> RsaSignSha256(EVP_PKEY* key, std::string_view data);
// True when `signature` is such a signature of `data` under the RSA public key in PEM form
// (SubjectPublicKeyInfo or PKCS #1).
bool RsaVerifySha256(std::string_view public_key_pem, std::string_view data,
                     std::string_view signature);

// A new RSA key as it is kept: PKCS #1 DER of the private key, PEM SubjectPublicKeyInfo of the
// public key.
struct RsaKeyPair {
  std::string private_pkcs1_der;  // secret: wipe when done
  std::string public_pem;
};
base::Result<RsaKeyPair> GenerateRsaKey(unsigned bits);

}  // namespace orra::crypto
