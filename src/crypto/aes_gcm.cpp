/*
 * Wraps OpenSSL's EVP interface for AES-GCM. New picks the cipher from the key length and keys two
 * contexts once, one for sealing and one for opening. Each Seal or Open then only sets the nonce
 * on its context before the update, final and tag steps. Any failure while opening is reported as
 * the single authentication sentinel after the partial plaintext is wiped.
 */
#include "crypto/aes_gcm.h"

#include <openssl/evp.h>

#include "crypto/random.h"
#include "crypto/secure_memory.h"

namespace orra::crypto {
namespace {

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The order matters: first the cipher with no key, then the 12-byte IV length before any IV is
// given. Last comes the key, with -1 to keep the direction chosen in the first call.
base::Result<CipherCtx> keyedContext(const EVP_CIPHER* cipher, std::string_view key, bool seal) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), nullptr, -1) != 1) {
    return base::Fail(OpenSslError("AES-GCM key set-up"));
  }
  return ctx;
}

}  // namespace

const base::Error& ErrInvalidKeySize() {
  static const base::Error err = base::Error::New("invalid key size");
  return err;
}

const base::Error& ErrMessageAuthentication() {
  static const base::Error err = base::Error::New("message authentication failed");
  return err;
}

base::Result<AesGcm> AesGcm::New(std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      // Wrapped so that Is still matches the sentinel while the text carries the size, as in
      // "invalid key size 17".
      return base::Fail(base::Wrapf(ErrInvalidKeySize(), "invalid key size {}", key.size()));
  }
  ORRA_ASSIGN_OR_RETURN(CipherCtx seal, keyedContext(cipher, key, true));
  ORRA_ASSIGN_OR_RETURN(CipherCtx open, keyedContext(cipher, key, false));
  return AesGcm(std::move(seal), std::move(open));
}

base::Result<std::string> AesGcm::Seal(std::string_view plaintext) {
  ORRA_ASSIGN_OR_RETURN(std::string nonce, RandomBytes(kGcmNonceSize));
  return SealWithNonce(nonce, plaintext);
}

base::Result<std::string> AesGcm::SealWithNonce(std::string_view nonce,
                                                std::string_view plaintext) {
  if (nonce.size() != kGcmNonceSize) {
    return base::Fail(
        base::Errorf("AES-GCM nonce of {} bytes, want {}", nonce.size(), kGcmNonceSize));
  }
  // Exactly sized for nonce, ciphertext and tag: a 9-byte plaintext gives 12 + 9 + 16 = 37 bytes.
  std::string sealed(kGcmNonceSize + plaintext.size() + kGcmTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  int len = 0;
  int tail = 0;
  // The nonce, already copied to the front of the output, is passed as the IV. The ciphertext is
  // as long as the plaintext, so the tag lands right after it.
  if (EVP_EncryptInit_ex(seal_.get(), nullptr, nullptr, nullptr, out) != 1 ||
      EVP_EncryptUpdate(seal_.get(), out + kGcmNonceSize, &len, bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(seal_.get(), out + kGcmNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(seal_.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          out + kGcmNonceSize + plaintext.size()) != 1) {
    return base::Fail(OpenSslError("AES-GCM seal"));
  }
  return sealed;
}

base::Result<std::string> AesGcm::Open(std::string_view sealed) {
  // Anything shorter than 28 bytes cannot hold a nonce and a tag, and it gets the same sentinel as
  // a forged message.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return base::Fail(ErrMessageAuthentication());
  const size_t size = sealed.size() - kGcmNonceSize - kGcmTagSize;
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // Only read by OpenSSL; the prototype predates const.
  void* tag = const_cast<char*>(sealed.data() + kGcmNonceSize + size);
  int len = 0;
  int tail = 0;
  // The first 12 bytes of the input serve as the IV. The tag must be set before the final step,
  // which is where it is checked.
  if (EVP_DecryptInit_ex(open_.get(), nullptr, nullptr, nullptr, bytesOf(sealed)) != 1 ||
      EVP_DecryptUpdate(open_.get(), out, &len, bytesOf(sealed) + kGcmNonceSize,
                        static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(open_.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(open_.get(), out + len, &tail) != 1) {
    Wipe(plain);
    // Cleared so the library's queued error does not show up in a later, unrelated error report.
    ClearOpenSslErrors();
    return base::Fail(ErrMessageAuthentication());
  }
  return plain;
}

}  // namespace orra::crypto
