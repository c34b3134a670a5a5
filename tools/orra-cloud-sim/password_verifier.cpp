#include "password_verifier.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/json.h"
#include "logon/srp/srp.h"
#include "vault/crypto.h"

namespace orra::cloudsim {

namespace {

struct Pbkdf2Meta {
  int64_t iterations = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("iterations", &Pbkdf2Meta::iterations));
  }
};

std::string Hex(const BIGNUM* n) {
  char* text = BN_bn2hex(n);
  std::string out = text ? text : "";
  OPENSSL_free(text);
  return out;
}

}  // namespace

base::Result<std::string> PasswordX(std::string_view hash_type, std::string_view hash_meta,
                                    std::string_view password, std::string_view salt) {
  if (hash_type != kHashTypePbkdf2)
    return base::Fail(base::Errorf("unknown hash type {}", hash_type));
  auto meta = base::json::Decode<Pbkdf2Meta>(hash_meta);
  if (!meta) return base::Fail(meta.error());
  if (meta->iterations <= 0 || meta->iterations > 10'000'000) {
    return base::Fail(base::Errorf("bad iteration count {}", meta->iterations));
  }
  std::string x(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(meta->iterations),
                        EVP_sha256(), static_cast<int>(x.size()),
                        reinterpret_cast<unsigned char*>(x.data())) != 1) {
    return base::Fail(base::Error::New("PBKDF2 failed"));
  }
  return x;
}

base::Result<PasswordVerifier> MakePasswordVerifier(std::string_view password, int iterations) {
  auto salt = vault::RandomBytes(16);
  if (!salt) return base::Fail(salt.error());
  (*salt)[0] =
      static_cast<char>(static_cast<unsigned char>((*salt)[0]) | 0x80);  // no leading zero byte
  PasswordVerifier out{std::string(kHashTypePbkdf2),
                       "{\"iterations\":" + std::to_string(iterations) + "}", "", ""};
  auto x = PasswordX(out.hash_type, out.hash_meta, password, *salt);
  if (!x) return base::Fail(x.error());
  const logon::srp::Group* group = logon::srp::srpGroup(logon::srp::kLogonGroup);
  logon::srp::BigNum xn = logon::srp::BigNumFromBytes(*x);
  logon::srp::BigNum v = logon::srp::NewBigNum();
  BN_CTX* ctx = BN_CTX_new();
  const bool ok = ctx && BN_mod_exp(v.get(), group->g.get(), xn.get(), group->n.get(), ctx) == 1;
  BN_CTX_free(ctx);
  if (!ok) return base::Fail(base::Error::New("verifier computation failed"));
  logon::srp::BigNum salt_number = logon::srp::BigNumFromBytes(*salt);
  out.salt_hex = Hex(salt_number.get());
  out.verifier_hex = Hex(v.get());
  return out;
}

}  // namespace orra::cloudsim
