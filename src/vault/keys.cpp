/*
 * Supplies the device key, taken from the k2 file when present or else derived by hashing the
 * system volume's UUID between two built-in affixes. That key seals and unseals private.key and
 * unseals the Base64 master-key delivery into a Protector. MasterDecrypt opens a sealed secret
 * with the master key's raw bytes, read under the Protector's lock, and moves the plaintext into a
 * new Protector. Intermediate key and plaintext strings are wiped with crypto::Wipe once consumed.
 */
#include "vault/keys.h"

#include <sys/stat.h>

#include "core/files.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "crypto/secure_memory.h"
#include "platform/file_attributes.h"
#include "platform/system_volume.h"
#include "vault/crypto.h"
#include "vault/crypto_log.h"

namespace orra::vault {
namespace {

// Fails the build if either affix changes length, so the derived key cannot shift by accident.
static_assert(kKey2Prefix.size() == 24 && kKey2Suffix.size() == 9);

log::Logger& Log() { return CryptoLog(); }

base::Result<std::string> dataFile(std::string_view name) { return core::GetDataFolder(name); }

}  // namespace

base::Result<std::string> DeriveKey2(std::string_view volume_uuid) {
  // For a 36-character UUID the hashed text is 24 + 36 + 9 = 69 bytes.
  std::string text = std::string(kKey2Prefix) + std::string(volume_uuid) + std::string(kKey2Suffix);
  auto digest = crypto::Md5(text);
  crypto::Wipe(text);
  return digest;
}

base::Result<std::string> GetKey2() {
  auto path = dataFile(kKey2File);
  if (!path) return base::Fail(path.error());
  struct stat st {};
  // Whenever stat succeeds, k2 wins and its bytes are returned with no length check. A read error
  // is then returned, with no fallback to derivation.
  if (stat(path->c_str(), &st) == 0) return core::ReadFileToBytes(*path);
  // Asked on every call, never cached, so a swapped-in volume facility takes effect at once.
  auto uuid = platform::GetSystemVolume().GetSystemVolumeUuid();
  if (!uuid) {
    ORRA_ERROR(Log(), "GetSystemVolumeUuid failed, {}", uuid.error());
    return base::Fail(uuid.error());
  }
  return DeriveKey2(*uuid);
}

base::Error SetPrivateKey(std::string_view text) {
  auto path = dataFile(kPrivateKeyFile);
  if (!path) return path.error();
  auto key = GetKey2();
  if (!key) return key.error();
  auto sealed = Encrypt(text, *key);
  // Wiped before the result is checked, so both the success and failure paths clear the key.
  crypto::Wipe(*key);
  if (!sealed) return sealed.error();
  // Replaced, not rewritten in place: this file may hold the device's only copy of its key.
  return core::ReplaceFile(*path, *sealed);
}

base::Result<std::string> GetPrivateKey() {
  auto path = dataFile(kPrivateKeyFile);
  if (!path) return base::Fail(path.error());
  auto sealed = core::ReadFileToBytes(*path);
  if (!sealed) return base::Fail(sealed.error());
  auto key = GetKey2();
  if (!key) return base::Fail(key.error());
  auto plain = Decrypt(*sealed, *key);
  crypto::Wipe(*key);
  // The plaintext is returned unwiped; the caller owns it.
  return plain;
}

base::Error DecryptMasterKey(Protector& master, std::string_view base64_text) {
  auto sealed = crypto::Base64Decode(base64_text);
  if (!sealed) return sealed.error();
  auto key = GetKey2();
  if (!key) return key.error();
  auto plain = Decrypt(*sealed, *key);
  crypto::Wipe(*key);
  if (!plain) return plain.error();
  base::Error err = master.Set(*plain);
  // Set zeros plain itself only once it writes the page; this wipe covers its early failures,
  // which leave the bytes untouched.
  crypto::Wipe(*plain);
  return err;
}

base::Result<std::unique_ptr<Protector>> MasterDecrypt(Protector& master, std::string_view sealed) {
  // The error is ignored. An empty master gives WithBytes an empty key, and Decrypt then reports
  // the cipher error.
  master.allowAccess().IgnoreError();
  auto plain = master.WithBytes([&](std::string_view key) { return Decrypt(sealed, key); });
  base::Result<std::unique_ptr<Protector>> result;
  if (!plain) {
    result = base::Fail(plain.error());
  } else {
    auto secret = std::make_unique<Protector>();
    if (base::Error err = secret->Set(*plain); err.failed()) {
      result = base::Fail(err);
    } else {
      result = std::move(secret);
    }
    crypto::Wipe(*plain);
  }
  // A failure to restore read-only protection is only logged and does not change the result.
  if (master.denyAccess().failed()) ORRA_ERROR(Log(), "Failed to protect master");
  return result;
}

base::Result<bool> IsEncrypted(const std::string& path) { return platform::IsEncrypted(path); }

}  // namespace orra::vault
