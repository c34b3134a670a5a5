/*
 * Works directly on JSON text: RawMember finds the bytes of one object member with a
 * bounds-checked Scanner, and Compact strips white space while escaping certain characters in
 * strings. The Scanner only skips tokens and records positions, so RawMember returns slices of the
 * caller's text. Compact parses once to reject invalid input, then copies the original bytes,
 * leaving escapes and number spellings exactly as they were written.
 */
#include "base/json_raw.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace orra::base::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks JSON text token by token. Every step checks bounds and reports malformed text
// by returning false, so arbitrary input is safe.
class Scanner {
 public:
  // Keeps only a view, so the text must outlive the scanner and any slice taken through pos().
  explicit Scanner(std::string_view text) : s_(text) {}

  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Returning '\0' at the end makes Consume fail instead of reading past the text.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
  }

  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // A backslash skips exactly one following byte, enough that \" does not end the string; escape
  // contents are not checked.
  bool SkipString() {
    if (!Consume('"')) return false;
    while (!AtEnd()) {
      const char c = s_[pos_++];
      if (c == '\\') {
        if (AtEnd()) return false;
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Scalars are any non-empty run up to a delimiter or white space, so true, 12 and -3e5 are all
  // skipped without being interpreted.
  bool SkipValue(int depth = 0) {
    if (depth > detail::kMaxDepth) return false;
    switch (Peek()) {
      case '"':
        return SkipString();
      case '{':
        return SkipContainer('}', depth, /*object=*/true);
      case '[':
        return SkipContainer(']', depth, /*object=*/false);
      default: {
        const size_t start = pos_;
        while (!AtEnd() && !IsSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != ']' &&
               s_[pos_] != '}' && s_[pos_] != ':') {
          ++pos_;
        }
        return pos_ > start;
      }
    }
  }

 private:
  // Called with pos_ on the opening bracket; an immediately closing bracket is the empty
  // container.
  bool SkipContainer(char close, int depth, bool object) {
    ++pos_;
    SkipSpace();
    if (Consume(close)) return true;
    while (true) {
      if (object) {
        if (!SkipString()) return false;
        SkipSpace();
        if (!Consume(':')) return false;
        SkipSpace();
      }
      if (!SkipValue(depth + 1)) return false;
      SkipSpace();
      if (Consume(close)) return true;
      if (!Consume(',')) return false;
      SkipSpace();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<std::string> DecodeKey(std::string_view token) {
  nlohmann::json key;
  if (detail::ParseText(token, key).failed() || !key.is_string()) return std::nullopt;
  return key.get<std::string>();
}

// Advances i past every byte it consumed: one for ASCII, three for U+2028 or U+2029.
void AppendEscaped(std::string& out, std::string_view text, size_t& i) {
  const char c = text[i];
  if (c == '<' || c == '>' || c == '&') {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xf];
    ++i;
    return;
  }
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
      (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    i += 3;
    return;
  }
  out += c;
  ++i;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  Scanner sc(text);
  sc.SkipSpace();
  if (!sc.Consume('{')) return std::nullopt;
  std::optional<std::string_view> found;
  sc.SkipSpace();
  if (sc.Consume('}')) return std::nullopt;
  while (true) {
    const size_t key_start = sc.pos();
    if (!sc.SkipString()) return std::nullopt;
    // The key is decoded before comparison so that escaped spellings match plain ones.
    const std::optional<std::string> name = DecodeKey(text.substr(key_start, sc.pos() - key_start));
    if (!name) return std::nullopt;
    sc.SkipSpace();
    if (!sc.Consume(':')) return std::nullopt;
    sc.SkipSpace();
    const size_t value_start = sc.pos();
    if (!sc.SkipValue()) return std::nullopt;
    // found is overwritten on every match and never returned early, so the last matching key wins.
    if (*name == key || utf8::EqualFold(*name, key)) {
      found = text.substr(value_start, sc.pos() - value_start);
    }
    sc.SkipSpace();
    if (sc.Consume('}')) return found;
    if (!sc.Consume(',')) return std::nullopt;
    sc.SkipSpace();
  }
}

// Valid JSON has no white space inside tokens, so dropping white space outside strings is enough;
// the parse result is used only for validation.
Result<std::string> Compact(std::string_view text) {
  nlohmann::json parsed;
  if (Error err = detail::ParseText(text, parsed); err.failed()) {
    return Fail(Wrapf(err, "raw JSON text is not valid: {}", err));
  }
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      if (!IsSpace(c)) out += c;
      ++i;
    } else if (c == '\\' && i + 1 < text.size()) {
      out.append(text.substr(i, 2));
      i += 2;
    } else {
      if (c == '"') in_string = false;
      // The closing quote also passes through here, after in_string is cleared.
      AppendEscaped(out, text, i);
    }
  }
  return out;
}

}  // namespace orra::base::json
