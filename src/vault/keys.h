#pragma once

// The key chain: the device key (k2, else derived from the system volume), the private key
// sealed with it in private.key, the master key delivered sealed by the cloud and held in a
// Protector (the running agent's is in agent/wiring.h), and secrets sealed with the master key
// (the r key).

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/protector.h"

namespace orra::vault {

// The affixes of the derived device key: MD5(prefix + volume GUID + suffix). The cloud seals
// the master key with that key, so they are built in: the same for every device and release,
// never a setting (a wrong setting would lock the device out of its master key for good).
inline constexpr std::string_view kKey2Prefix = "Kavolane-Orra-Device-K2:";  // 24
inline constexpr std::string_view kKey2Suffix = ":OrraK2v1";                 // 9
// MD5(prefix + volume_uuid + suffix): the 16-byte device key derived from a volume GUID.
base::Result<std::string> DeriveKey2(std::string_view volume_uuid);

// File names in the data folder.
inline constexpr std::string_view kKey2File = "k2";
inline constexpr std::string_view kOldKey2File = "key2";
inline constexpr std::string_view kPrivateKeyFile = "private.key";

// The device key: the bytes of k2 when it exists, else DeriveKey2 of the platform's system
// volume GUID (asked at each use, so an override of the facility reaches it)
// (a failure is logged as "GetSystemVolumeUuid failed, %v" and returned).
base::Result<std::string> GetKey2();

// Seals the text with the device key and writes private.key (mode 0600).
base::Error SetPrivateKey(std::string_view text);
// Reads and unseals private.key.
base::Result<std::string> GetPrivateKey();

// Base64-decodes, unseals with the device key and sets `master`, the holder of the master key.
// A failure leaves `master` as it was.
base::Error DecryptMasterKey(Protector& master, std::string_view base64_text);

// Unseals with the master key in `master` into a new Protector owned by the caller. While
// `master` is empty this fails with "Failed to new cipher (%w)".
base::Result<std::unique_ptr<Protector>> MasterDecrypt(Protector& master, std::string_view sealed);

// True when the file or folder carries the file system's encryption attribute.
base::Result<bool> IsEncrypted(const std::string& path);

}  // namespace orra::vault
