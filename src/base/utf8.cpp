/*
 * Decodes and encodes UTF-8 one rune at a time and builds validation and simple case folding on
 * top. DecodeRune is the shared reader: ToValid, EqualFold and Fold each treat a zero-size result
 * as one bad byte read as U+FFFD and step past it, so all three split malformed input the same
 * way. FoldRune maps ASCII itself and uses the C.UTF-8 locale's wide-character case tables for
 * other runes.
 */
#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace orra::base::utf8 {

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r, min;
  // The lead byte's high bits give the length and its low bits the first payload bits; min is the
  // smallest rune that length may hold, so overlong encodings are refused below.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes and lead bytes from 0xF8 up cannot start a sequence.
    return {};
  }
  // A sequence cut off at the end of s is invalid as a whole; callers then replace only its first
  // byte and go on from the next one.
  if (s.size() < n) return {};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, n};
}

// Expects a rune no larger than U+10FFFF; the branches choose 1 to 4 bytes by range, e.g. U+00E9
// falls in the second branch and takes two bytes.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are valid as they are.
    const size_t run_start = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.append(s.data() + run_start, i - run_start);
    if (i == s.size()) break;
    const Decoded d = DecodeRune(s.substr(i));
    // One U+FFFD per bad byte: a three-byte sequence cut to two bytes yields two replacements,
    // since its second byte on its own is also invalid.
    if (d.size == 0) {
      AppendRune(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, d.size));
      i += d.size;
    }
  }
  return out;
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Dotted capital I and dotless i fold to nothing else (Turkish casing is not simple folding),
  // though lower(upper(r)) would make both an "i".
  if (r == 0x130 || r == 0x131) return r;
  // Created once, on first use; if the locale is missing, non-ASCII runes fold to themselves and
  // comparison beyond ASCII becomes exact.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (loc == nullptr) return r;
  // lower(upper(r)) joins the whole simple-fold orbit (K, k and the Kelvin sign; s, S and long s).
  const wint_t up = towupper_l(static_cast<wint_t>(r), loc);
  return static_cast<char32_t>(towlower_l(up, loc));
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded da = DecodeRune(a.substr(i)), db = DecodeRune(b.substr(j));
    if (da.size == 0) da = {0xFFFD, 1};
    if (db.size == 0) db = {0xFFFD, 1};
    // Identical runes skip the folding lookup.
    if (da.rune != db.rune && FoldRune(da.rune) != FoldRune(db.rune)) return false;
    i += da.size;
    j += db.size;
  }
  // Both texts have to be used up, so a leftover rune on either side, as in "ab" against "a",
  // makes them unequal.
  return i == a.size() && j == b.size();
}

std::string Fold(std::string_view s) {
  std::string folded;
  folded.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 0) d = {0xFFFD, 1};
    AppendRune(folded, FoldRune(d.rune));
    i += d.size;
  }
  return folded;
}

}  // namespace orra::base::utf8
