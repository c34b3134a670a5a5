#include "vault/keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <memory>

#include "core/files.h"
#include "provision.h"
#include "vault/crypto.h"
#include "vault/protector.h"

namespace orra::provision {
namespace {

constexpr size_t kDeviceKeySize = 32;  // AES-256
constexpr size_t kMasterKeySize = 32;
constexpr size_t kRKeySize = 32;
constexpr int kRsaBits = 2048;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// A fresh RSA key as the agent stores it (standard Base64 of PKCS #1 DER) and its public PEM.
base::Error makeRsaKey(DeviceKeys& keys) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_RSA_gen(kRsaBits));
  if (!pkey) return base::Error::New("RSA key generation failed");
  unsigned char* der = nullptr;
  int der_len = i2d_PrivateKey(pkey.get(), &der);  // RSA: the PKCS #1 RSAPrivateKey structure
  if (der_len <= 0) return base::Error::New("RSA key encoding failed");
  std::string der_bytes(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));
  keys.private_key_text = vault::Base64Encode(der_bytes);
  vault::Wipe(der_bytes);

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1) {
    return base::Error::New("public key encoding failed");
  }
  char* pem = nullptr;
  long pem_len = BIO_get_mem_data(bio.get(), &pem);
  keys.public_key_pem.assign(pem, static_cast<size_t>(pem_len));
  return {};
}

}  // namespace

base::Result<DeviceKeys> WriteKeys(const Options& options) {
  DeviceKeys keys;
  for (auto [out, size] :
       {std::pair{&keys.device_key, kDeviceKeySize}, std::pair{&keys.master_key, kMasterKeySize},
        std::pair{&keys.r_key, kRKeySize}}) {
    auto bytes = vault::RandomBytes(size);
    if (!bytes) return base::Fail(bytes.error());
    *out = std::move(*bytes);
  }
  if (base::Error err = makeRsaKey(keys); err.failed()) return base::Fail(err);

  // Versions below 3 predate the sealed layout: key2 and private.key in the clear.
  const bool sealed = options.config_version >= 3;
  const std::string folder = options.data_folder + "/";
  std::string private_key = keys.private_key_text;
  if (sealed) {
    auto sealed_key = vault::Encrypt(keys.private_key_text, keys.device_key);
    if (!sealed_key) return base::Fail(sealed_key.error());
    private_key = std::move(*sealed_key);
  }
  const std::string key_file(sealed ? vault::kKey2File : vault::kOldKey2File);
  if (base::Error err = core::WriteFile(folder + key_file, keys.device_key); err.failed())
    return base::Fail(err);
  if (base::Error err = core::WriteFile(folder + std::string(vault::kPrivateKeyFile), private_key);
      err.failed()) {
    return base::Fail(err);
  }
  // The folder of the verifier database, whose file protection the migration inspects.
  std::error_code ec;
  std::filesystem::create_directories(folder + "data", ec);
  if (ec) return base::Fail(base::Errorf("create {}data: {}", folder, ec.message()));
  return keys;
}

}  // namespace orra::provision
