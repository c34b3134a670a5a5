/*
 * Implements the AES-256-GCM message stage with two OpenSSL contexts, one for sealing and one for
 * opening, each keyed once by NewEncryptedChannel. Write and Read then set only the nonce for each
 * message. Because the contexts carry per-message state, one instance serves one caller at a time.
 */
#include "logon/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace orra::logon {
namespace {

// Takes the oldest queued OpenSSL error, if there is one, and clears the rest so they do not leak
// into a later report.
base::Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return base::Errorf("{}: {}", what, text);
}

const base::Error& ErrOpen() {
  static const base::Error err = base::Error::New("cipher: message authentication failed");
  return err;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key) {
  if (key.size() != kChannelKeySize) {
    return base::Fail(base::Errorf("crypto/aes: invalid key size {}", key.size()));
  }
  // If any allocation or init below fails, returning the error destroys channel, and its
  // destructor frees whichever contexts exist.
  std::unique_ptr<EncryptedChannel> channel(new EncryptedChannel());
  channel->seal_ = EVP_CIPHER_CTX_new();
  channel->open_ = EVP_CIPHER_CTX_new();
  if (channel->seal_ == nullptr || channel->open_ == nullptr ||
      EVP_EncryptInit_ex(channel->seal_, EVP_aes_256_gcm(), nullptr, Bytes(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(channel->open_, EVP_aes_256_gcm(), nullptr, Bytes(key), nullptr) != 1) {
    return base::Fail(OpenSslError("aes-256-gcm"));
  }
  return channel;
}

EncryptedChannel::~EncryptedChannel() {
  // Frees and wipes the key schedules.
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
}

base::Result<std::string> EncryptedChannel::Write(std::string_view plain) {
  // One buffer holds the whole frame: a 5-byte message gives 12 + 5 + 16 = 33 bytes, with the
  // nonce written first and used in place as the IV.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonceSize) != 1) return base::Fail(OpenSslError("random nonce"));
  int len = 0;
  int tail = 0;
  // GCM output has the input's length, so Final adds nothing and the tag lands right after the
  // ciphertext, at 12 + plain.size().
  if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(seal_, nonce + kNonceSize, &len, Bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(seal_, nonce + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          nonce + kNonceSize + plain.size()) != 1) {
    return base::Fail(OpenSslError("aes-256-gcm seal"));
  }
  return out;
}

base::Result<std::string> EncryptedChannel::Read(std::string_view frame) {
  // Anything under 28 bytes cannot hold both a nonce and a tag.
  if (frame.size() < kNonceSize + kTagSize) return base::Fail(ErrOpen());
  const size_t size = frame.size() - kNonceSize - kTagSize;
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is only read by OpenSSL, the const_cast is for its older prototype.
  void* tag = const_cast<char*>(frame.data() + kNonceSize + size);
  int len = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, Bytes(frame)) != 1 ||
      EVP_DecryptUpdate(open_, out, &len, Bytes(frame) + kNonceSize, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(open_, out + len, &tail) != 1) {
    // Every failure, a wrong tag included, looks the same to the caller, and the unverified
    // plaintext is wiped before it is dropped.
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail(ErrOpen());
  }
  return plain;
}

}  // namespace orra::logon
