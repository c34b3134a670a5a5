/*
 * Derives keys with PBKDF2-HMAC-SHA256 through OpenSSL and builds the password scheme on it.
 * PasswordX checks the scheme name, decodes the iteration count from JSON, bounds it, and derives
 * a fixed 32-byte value.
 */
#include "crypto/pbkdf2.h"

#include <openssl/evp.h>

#include <climits>

#include "base/json.h"
#include "crypto/openssl.h"

namespace orra::crypto {
namespace {

// Decoded through Fields. A missing "iterations" key leaves 0, which the bound check then refuses.
struct Pbkdf2Meta {
  int64_t iterations = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("iterations", &Pbkdf2Meta::iterations));
  }
};

}  // namespace

base::Result<std::string> Pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                           int iterations, size_t length) {
  // OpenSSL takes int lengths and counts, so anything beyond INT_MAX is refused before the casts
  // below.
  if (iterations <= 0 || length == 0 || length > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX) {
    return base::Fail(base::Errorf("PBKDF2 parameters out of range ({} iterations, {} bytes)",
                                   iterations, length));
  }
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return base::Fail(OpenSslError("PBKDF2"));
  }
  return out;
}

base::Result<std::string> PasswordX(std::string_view hash_type, std::string_view hash_meta,
                                    std::string_view password, std::string_view salt) {
  if (hash_type != kHashTypePbkdf2) {
    return base::Fail(base::Errorf("unknown hash type {}", hash_type));
  }
  ORRA_ASSIGN_OR_RETURN(Pbkdf2Meta meta, base::json::Decode<Pbkdf2Meta>(hash_meta));
  // Checked on the 64-bit value before narrowing. The ceiling fits an int, so the cast cannot
  // wrap.
  if (meta.iterations <= 0 || meta.iterations > kMaxPbkdf2Iterations) {
    return base::Fail(base::Errorf("bad iteration count {}", meta.iterations));
  }
  return Pbkdf2HmacSha256(password, salt, static_cast<int>(meta.iterations), kPasswordXSize);
}

}  // namespace orra::crypto
