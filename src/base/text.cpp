#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>

#include "base/utf8.h"

namespace orra::base {

namespace {

// glibc counts spaces other than U+0020, format characters (bidi overrides, zero-width
// marks, BOM) and private-use characters as printable; a quoted text escapes them, or such
// characters reach log lines raw and can disguise what a line says.
bool isUnprintable(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x202A, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

bool IsPrintRune(char32_t r) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc != nullptr && iswprint_l(static_cast<wint_t>(r), loc) && !isUnprintable(r);
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Printable ASCII takes at most two bytes quoted: it is written straight into a buffer sized
  // for that, up to the first byte that needs the general escaping below. Log lines carrying
  // JSON are mostly that, with a quote every few bytes.
  std::string out(2 * s.size() + 2, '\0');
  char* w = out.data();
  *w++ = '"';
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\\') {
      *w++ = '\\';
      *w++ = c;
    } else if (c >= 0x20 && c < 0x7f) {
      *w++ = c;
    } else {
      break;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  while (i < s.size()) {
    // Printable ASCII that needs no escape goes over as one run; log lines are mostly that.
    const size_t run_start = i;
    while (i < s.size() && s[i] >= 0x20 && s[i] < 0x7f && s[i] != '"' && s[i] != '\\') ++i;
    out.append(s.data() + run_start, i - run_start);
    if (i == s.size()) break;
    // JSON in a message is full of quotes: escape them without decoding a rune each time.
    if (s[i] == '"' || s[i] == '\\') {
      out += '\\';
      out += s[i++];
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.size == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xf];
        } else if (r < 0x80 || IsPrintRune(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
        }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {  // one piece per character
    for (size_t i = 0; i < s.size();) {
      const size_t n = std::max<size_t>(utf8::DecodeRune(s.substr(i)).size, 1);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a leading '-' but not '+'; after a '+' only digits may follow.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && (s[0] < '0' || s[0] > '9'))) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace orra::base
