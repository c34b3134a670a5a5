#pragma once

// The encryption stage added to a logon connection after authentication: AES-256-GCM, a fresh
// random 12-byte nonce per message, frame = nonce || ciphertext || 16-byte tag, no extra data.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/aes_gcm.h"
#include "logon/protocol/channel.h"

namespace orra::logon {

inline constexpr size_t kNonceSize = crypto::kGcmNonceSize;
inline constexpr size_t kTagSize = crypto::kGcmTagSize;
inline constexpr size_t kChannelKeySize = 32;

// Where a stage takes each message's nonce from: n fresh bytes.
using NonceSource = std::function<base::Result<std::string>(size_t n)>;

class EncryptedChannel final : public IPipe {
 public:
  // Decrypts one frame; a short or altered frame fails with "cipher: message authentication
  // failed".
  base::Result<std::string> Read(std::string_view frame) override;
  base::Result<std::string> Write(std::string_view plain) override;

 private:
  friend base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key,
                                                                             NonceSource nonces);
  EncryptedChannel(crypto::AesGcm cipher, NonceSource nonces)
      : cipher_(std::move(cipher)), nonces_(std::move(nonces)) {}

  // Keyed once; owned by one connection task.
  crypto::AesGcm cipher_;
  NonceSource nonces_;
};

// A stage keyed with the 32-byte key K. Without a source of their own (tests pass a fixed one
// to check the frame bytes), nonces come from the system's random source through a buffer of
// the stage's own: a draw per frame cost more than the rest of the frame's work.
base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key,
                                                                    NonceSource nonces = {});

}  // namespace orra::logon
