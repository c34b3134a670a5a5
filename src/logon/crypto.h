#pragma once

// The encryption stage added to a logon connection after authentication: AES-256-GCM, a fresh
// random 12-byte nonce per message, frame = nonce || ciphertext || 16-byte tag, no extra data.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logon/channel.h"

struct evp_cipher_ctx_st;

namespace orra::logon {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kChannelKeySize = 32;

class EncryptedChannel final : public IPipe {
 public:
  ~EncryptedChannel() override;

  // Decrypts one frame; a short or altered frame fails with "cipher: message authentication
  // failed".
  base::Result<std::string> Read(std::string_view frame) override;
  base::Result<std::string> Write(std::string_view plain) override;

 private:
  friend base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key);
  EncryptedChannel() = default;

  // Keyed once; each message only sets its nonce. Owned by one connection task.
  evp_cipher_ctx_st* seal_ = nullptr;
  evp_cipher_ctx_st* open_ = nullptr;
};

// A stage keyed with the 32-byte key K.
base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key);

}  // namespace orra::logon
