/*
 * Parses, generates and uses RSA keys for SHA-256 signatures through OpenSSL's EVP interface. Keys
 * live in Pkey handles whose deleter frees them. Signing reports failures as errors, while
 * verification answers only true or false and empties the error queue.
 */
#include "crypto/rsa.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace orra::crypto {
namespace {

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

base::Result<Pkey> ParsePkcs1PrivateKey(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  // d2i advances p past what it consumed, which the trailing-data check below relies on.
  Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail(OpenSslError("not a PKCS #1 RSA private key"));
  if (p != bytesOf(der) + der.size()) {
    return base::Fail(base::Error::New("trailing data after the private key"));
  }
  return key;
}

base::Result<std::string> RsaSignSha256(EVP_PKEY* key, std::string_view data) {
  MdCtx ctx(EVP_MD_CTX_new());
  // Two passes: the first EVP_DigestSign, with a null buffer, gives the maximum size, and the
  // second signs.
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, bytesOf(data), data.size()) != 1) {
    return base::Fail(OpenSslError("RSA signature"));
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     bytesOf(data), data.size()) != 1) {
    return base::Fail(OpenSslError("RSA signature"));
  }
  // Trimmed to the length actually written.
  signature.resize(size);
  return signature;
}

bool RsaVerifySha256(std::string_view public_key_pem, std::string_view data,
                     std::string_view signature) {
  EVP_PKEY* raw = nullptr;
  // The decoder is bound to raw; raw stays nullptr unless decoding succeeds.
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA",
                                                            EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  const unsigned char* in = bytesOf(public_key_pem);
  size_t len = public_key_pem.size();
  const bool decoded = decoder && OSSL_DECODER_from_data(decoder, &in, &len) == 1;
  OSSL_DECODER_CTX_free(decoder);
  // Takes ownership so the key is freed on every path, and holds null when nothing was decoded.
  Pkey key(raw);
  // No digest context is made when decoding failed, so ok stays false without further calls.
  MdCtx ctx(decoded && key ? EVP_MD_CTX_new() : nullptr);
  const bool ok = ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(data),
                                   data.size()) == 1;
  // A refusal is the answer, not an error to report; the decoder queues entries even on success.
  ClearOpenSslErrors();
  return ok;
}

base::Result<RsaKeyPair> GenerateRsaKey(unsigned bits) {
  Pkey key(EVP_RSA_gen(bits));
  if (!key) return base::Fail(OpenSslError("RSA key generation"));
  RsaKeyPair pair;
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself; it is wiped and freed right after copying.
  const int der_len = i2d_PrivateKey(key.get(), &der);  // PKCS #1 for an RSA key
  if (der_len <= 0) return base::Fail(OpenSslError("RSA private key encoding"));
  pair.private_pkcs1_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    return base::Fail(OpenSslError("RSA public key encoding"));
  }
  char* pem = nullptr;
  // pem points into the BIO's own buffer, so it is copied before bio goes out of scope.
  const long pem_len = BIO_get_mem_data(bio.get(), &pem);
  pair.public_pem.assign(pem, static_cast<size_t>(pem_len));
  return pair;
}

}  // namespace orra::crypto
