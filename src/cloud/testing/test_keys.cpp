#include "cloud/testing/test_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "crypto/encoding.h"

namespace orra::cloud::testing {

DeviceKeyPair MakeDeviceKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("RSA key generation failed");
  unsigned char* der = nullptr;
  const int der_len = i2d_PrivateKey(key.get(), &der);  // PKCS #1 for RSA
  DeviceKeyPair pair;
  pair.private_key_text = crypto::Base64Encode(std::string(reinterpret_cast<char*>(der), der_len));
  OPENSSL_free(der);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* pem = nullptr;
  const long pem_len = BIO_get_mem_data(bio.get(), &pem);
  pair.public_key_pem.assign(pem, static_cast<size_t>(pem_len));
  return pair;
}

}  // namespace orra::cloud::testing
