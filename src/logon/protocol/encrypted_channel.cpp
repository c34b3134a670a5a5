/*
 * Builds and runs the AES-GCM stage. NewEncryptedChannel checks the key length, keys the cipher
 * once and picks a nonce source. Write seals each message under a new nonce, and Read opens a
 * frame, turning every failure into one fixed error.
 */
#include "logon/protocol/encrypted_channel.h"

#include "crypto/random_buffer.h"

namespace orra::logon {
namespace {

// One shared error for every failed open, so a short frame, a bad tag and a wrong key all read the
// same to the caller.
const base::Error& ErrOpen() {
  static const base::Error err = base::Error::New("cipher: message authentication failed");
  return err;
}

}  // namespace

base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key,
                                                                    NonceSource nonces) {
  // The logon client only speaks AES-256, though the cipher takes shorter keys.
  if (key.size() != kChannelKeySize) {
    return base::Fail(
        base::Errorf("the channel key has {} bytes instead of {}", key.size(), kChannelKeySize));
  }
  ORRA_ASSIGN_OR_RETURN(crypto::AesGcm cipher, crypto::AesGcm::New(key));
  if (!nonces) {
    // The buffer is held through a shared_ptr so the lambda stays copyable, as std::function
    // requires; each call takes n bytes from it.
    nonces = [buffer = std::make_shared<crypto::RandomBuffer>()](size_t n) {
      return buffer->Take(n);
    };
  }
  return std::unique_ptr<EncryptedChannel>(
      new EncryptedChannel(std::move(cipher), std::move(nonces)));
}

base::Result<std::string> EncryptedChannel::Write(std::string_view plain) {
  ORRA_ASSIGN_OR_RETURN(std::string nonce, nonces_(kNonceSize));
  // A failure of the nonce source is returned before any sealing; the sealed frame is nonce ||
  // ciphertext || tag, 12 + 16 = 28 bytes longer than plain.
  return cipher_.SealWithNonce(nonce, plain);
}

base::Result<std::string> EncryptedChannel::Read(std::string_view frame) {
  auto plain = cipher_.Open(frame);
  if (!plain) return base::Fail(ErrOpen());
  return plain;
}

}  // namespace orra::logon
