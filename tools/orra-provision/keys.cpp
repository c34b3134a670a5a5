#include "vault/keys.h"

#include <filesystem>
#include <memory>

#include "core/files.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/secure_memory.h"
#include "provision.h"
#include "vault/crypto.h"

namespace orra::provision {
namespace {

constexpr size_t kDeviceKeySize = 32;  // AES-256
constexpr size_t kMasterKeySize = 32;
constexpr size_t kRKeySize = 32;
constexpr int kRsaBits = 2048;

// A fresh RSA key as the agent stores it (standard Base64 of PKCS #1 DER) and its public PEM.
base::Error makeRsaKey(DeviceKeys& keys) {
  ORRA_ASSIGN_OR_RETURN(crypto::RsaKeyPair pair, crypto::GenerateRsaKey(kRsaBits));
  keys.private_key_text = crypto::Base64Encode(pair.private_pkcs1_der);
  crypto::Wipe(pair.private_pkcs1_der);
  keys.public_key_pem = std::move(pair.public_pem);
  return {};
}

}  // namespace

base::Result<DeviceKeys> WriteKeys(const Options& options) {
  DeviceKeys keys;
  for (auto [out, size] :
       {std::pair{&keys.device_key, kDeviceKeySize}, std::pair{&keys.master_key, kMasterKeySize},
        std::pair{&keys.r_key, kRKeySize}}) {
    auto bytes = crypto::RandomBytes(size);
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
  if (base::Error err = core::ReplaceFile(folder + key_file, keys.device_key); err.failed())
    return base::Fail(err);
  if (base::Error err =
          core::ReplaceFile(folder + std::string(vault::kPrivateKeyFile), private_key);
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
