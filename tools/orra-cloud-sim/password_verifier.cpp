/*
 * Builds the stored record for a password: a random 16-byte salt, PBKDF2 metadata naming the
 * iteration count, and the SRP verifier g^x mod N of the logon group, with salt and verifier kept
 * as the hex of their big-number values.
 */
#include "password_verifier.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "crypto/openssl.h"
#include "crypto/pbkdf2.h"
#include "crypto/random.h"
#include "crypto/secure_memory.h"
#include "logon/protocol/srp/srp.h"

namespace orra::cloudsim {

namespace {

// Hex digits of n as OpenSSL writes them, or an empty string when BN_bn2hex returns null.
std::string Hex(const BIGNUM* n) {
  char* text = BN_bn2hex(n);
  std::string out = text ? text : "";
  OPENSSL_free(text);
  return out;
}

}  // namespace

base::Result<PasswordVerifier> MakePasswordVerifier(std::string_view password, int iterations) {
  ORRA_ASSIGN_OR_RETURN(std::string salt, crypto::RandomBytes(16));
  // The salt is stored as the hex of a big number, which drops leading zero bytes; setting the top
  // bit keeps all 16 bytes, so the hex is always 32 digits and the client rebuilds the same salt.
  salt[0] = static_cast<char>(static_cast<unsigned char>(salt[0]) | 0x80);  // no leading zero byte
  PasswordVerifier out{std::string(crypto::kHashTypePbkdf2),
                       "{\"iterations\":" + std::to_string(iterations) + "}", "", ""};
  ORRA_ASSIGN_OR_RETURN(std::string x,
                        crypto::PasswordX(out.hash_type, out.hash_meta, password, salt));
  const logon::srp::Group* group = logon::srp::srpGroup(logon::srp::kLogonGroup);
  logon::srp::BigNum xn = logon::srp::BigNumFromBytes(x);
  // x is wiped as soon as it has been turned into a big number.
  crypto::Wipe(x);
  logon::srp::BigNum v = logon::srp::NewBigNum();
  crypto::BnCtx ctx(BN_CTX_new());
  if (!ctx || BN_mod_exp(v.get(), group->g.get(), xn.get(), group->n.get(), ctx.get()) != 1) {
    return base::Fail(crypto::OpenSslError("verifier computation"));
  }
  logon::srp::BigNum salt_number = logon::srp::BigNumFromBytes(salt);
  out.salt_hex = Hex(salt_number.get());
  out.verifier_hex = Hex(v.get());
  return out;
}

}  // namespace orra::cloudsim
