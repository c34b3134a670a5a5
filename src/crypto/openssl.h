#pragma once

// OpenSSL objects owned by unique_ptr with one overloaded deleter, and the one way to turn the
// library's error queue into an Error.

#include <openssl/types.h>
#include <openssl/x509.h>  // X509_EXTENSION is declared only here

#include <memory>
#include <string_view>

#include "base/error.h"

namespace orra::crypto {

struct Free {
  void operator()(EVP_PKEY* p) const;
  void operator()(EVP_CIPHER_CTX* p) const;
  void operator()(EVP_MD_CTX* p) const;
  void operator()(BIGNUM* p) const;  // cleared first: most of our numbers are secret
  void operator()(BN_CTX* p) const;
  void operator()(BN_MONT_CTX* p) const;
  void operator()(X509* p) const;
  void operator()(X509_EXTENSION* p) const;
  void operator()(BIO* p) const;
  void operator()(RSA* p) const;
};

using Pkey = std::unique_ptr<EVP_PKEY, Free>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free>;
using BigNum = std::unique_ptr<BIGNUM, Free>;
using BnCtx = std::unique_ptr<BN_CTX, Free>;
using MontCtx = std::unique_ptr<BN_MONT_CTX, Free>;
using Cert = std::unique_ptr<X509, Free>;
using CertExtension = std::unique_ptr<X509_EXTENSION, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Rsa = std::unique_ptr<RSA, Free>;

// "<what>: <text of the most recent queued error>" (or "<what>" alone when the queue is empty),
// and the queue emptied. Every failure path calls it, so the queue is empty again before the
// next operation and an old entry is never blamed for a new failure.
base::Error OpenSslError(std::string_view what);

// Drops queued errors of an operation whose failure is reported in other words (a failed
// authentication, a key that does not parse).
void ClearOpenSslErrors();

}  // namespace orra::crypto
