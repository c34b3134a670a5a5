#include "vault/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "vault/crypto_log.h"

namespace orra::vault {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

base::Error openSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error::New(std::string(what));
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return base::Errorf("{}: {}", what, text.data());
}

base::Result<const EVP_CIPHER*> aesFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default: {
      auto cause = base::Errorf("invalid key size {}", key.size());
      return base::Fail(base::Wrapf(cause, "Failed to new cipher ({})", cause));
    }
  }
}

// An AES-GCM context keyed for one direction; the nonce is set separately.
base::Result<CipherCtx> newAesGcm(std::string_view key, bool encrypt) {
  auto cipher = aesFor(key);
  if (!cipher) return base::Fail(cipher.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  auto fail = [](base::Error cause) {
    return base::Fail(base::Wrapf(cause, "Failed to new GCM ({})", cause));
  };
  if (!ctx) return fail(openSslError("EVP_CIPHER_CTX_new"));
  if (EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()), nullptr, -1) != 1) {
    return fail(openSslError("EVP_CipherInit_ex"));
  }
  return ctx;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

log::Logger& CryptoLog() {
  static log::Logger& l = log::New("lib_crypto");
  return l;
}

base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  auto ctx = newAesGcm(key, true);
  if (!ctx) return base::Fail(ctx.error());

  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  unsigned char* nonce = bytesOf(sealed);
  if (RAND_bytes(nonce, kNonceSize) != 1) return base::Fail(openSslError("RAND_bytes"));
  int len = 0;
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(ctx->get(), nonce + kNonceSize, &len, bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), nonce + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          nonce + kNonceSize + plaintext.size()) != 1) {
    return base::Fail(openSslError("AES-GCM seal"));
  }
  return sealed;
}

base::Result<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  auto ctx = newAesGcm(key, false);
  if (!ctx) return base::Fail(ctx.error());
  auto fail = [](base::Error cause) {
    return base::Fail(base::Wrapf(cause, "Failed to decrypt ({})", cause));
  };
  if (sealed.size() < kNonceSize + kTagSize) {
    return fail(base::Errorf("sealed data too short ({} bytes)", sealed.size()));
  }

  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string_view body = sealed.substr(kNonceSize, n);
  std::string tag(sealed.substr(kNonceSize + n));
  std::string plain(n, '\0');
  int len = 0;
  int final_len = 0;
  if (EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, bytesOf(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx->get(), bytesOf(plain), &len, bytesOf(body), static_cast<int>(n)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), bytesOf(plain) + len, &final_len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return fail(base::Error::New("message authentication failed"));
  }
  return plain;
}

void Base64EncodeTo(std::string_view bytes, char* out) {
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    *out++ = kBase64Alphabet[v >> 18];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return;
  uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  *out++ = kBase64Alphabet[v >> 18];
  *out++ = kBase64Alphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  *out++ = '=';
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(Base64EncodedSize(bytes.size()), '\0');
  Base64EncodeTo(bytes, out.data());
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) {
    return base::Fail(base::Errorf("illegal base64 data at input byte {}", at));
  };
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    if (i + 4 > text.size()) return illegal(text.size());
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = k >= 4 - static_cast<size_t>(pad) ? 0 : value(text[i + k]);
      if (d < 0) return illegal(i + k);
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8);
    if (pad < 1) out += static_cast<char>(v);
  }
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(bytesOf(out), static_cast<int>(n)) != 1) {
    return base::Fail(openSslError("RAND_bytes"));
  }
  return out;
}

}  // namespace orra::vault
