// RSA_free is deprecated in OpenSSL 3, but RSA objects still come out of older interfaces.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

namespace orra::crypto {

void Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void Free::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void Free::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
void Free::operator()(BIGNUM* p) const { BN_clear_free(p); }
void Free::operator()(BN_CTX* p) const { BN_CTX_free(p); }
void Free::operator()(BN_MONT_CTX* p) const { BN_MONT_CTX_free(p); }
void Free::operator()(X509* p) const { X509_free(p); }
void Free::operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
void Free::operator()(BIO* p) const { BIO_free(p); }
void Free::operator()(RSA* p) const { RSA_free(p); }

base::Error OpenSslError(std::string_view what) {
  // The most recent entry comes from the call that just failed; older ones are its causes or
  // leftovers, and the whole queue goes either way.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return base::Error::New(std::string(what));
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return base::Errorf("{}: {}", what, text.data());
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace orra::crypto
