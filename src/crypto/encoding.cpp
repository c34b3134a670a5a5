/*
 * Converts bytes to and from padded standard Base64 and hexadecimal. Each string encoder sizes its
 * result and fills it through the matching ...To writer. Each decoder walks the text in groups,
 * maps characters through a lookup that returns -1 outside its alphabet, and reports the offset of
 * the first bad byte.
 */
#include "crypto/encoding.h"

#include <cstdint>

namespace orra::crypto {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Gives 0..63. '=' gets -1 like any stray character, so only the decoder's padding check accepts
// it.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Base64EncodeTo(std::string_view bytes, char* out) {
  // Goes through unsigned char so bytes of 0x80 and above do not sign-extend into the upper bits
  // of the 24-bit group.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    *out++ = kBase64Alphabet[v >> 18];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One leftover byte yields two characters and "==", and two yield three and "=". For example "f"
  // (0x66) makes v = 0x660000, which gives indices 25 and 32, so "Zg==".
  const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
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
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // A short final group is reported at the end of the input, e.g. byte 6 for "Zm9vYg".
    if (i + 4 > text.size()) return illegal(text.size());
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group. An earlier '=' fails in base64Value, so "Zg==Zg=="
    // fails at byte 2.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = k >= 4 - static_cast<size_t>(pad) ? 0 : base64Value(text[i + k]);
      if (d < 0) return illegal(i + k);
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8);
    if (pad < 1) out += static_cast<char>(v);
  }
  return out;
}

void HexEncodeTo(std::string_view bytes, char* out) {
  for (unsigned char c : bytes) {
    *out++ = kHexDigits[c >> 4];
    *out++ = kHexDigits[c & 0x0f];
  }
}

std::string HexEncode(std::string_view bytes) {
  std::string out(2 * bytes.size(), '\0');
  HexEncodeTo(bytes, out.data());
  return out;
}

base::Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return base::Fail(base::Errorf("odd length hexadecimal text ({} digits)", text.size()));
  }
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const int d = hexValue(text[i]);
    if (d < 0) return base::Fail(base::Errorf("invalid hexadecimal digit at input byte {}", i));
    // Even positions store the high nibble and odd ones OR in the low nibble: "0a" gives 0x00,
    // then 0x0a.
    out[i / 2] =
        static_cast<char>(i % 2 == 0 ? d << 4 : (static_cast<unsigned char>(out[i / 2]) | d));
  }
  return out;
}

}  // namespace orra::crypto
