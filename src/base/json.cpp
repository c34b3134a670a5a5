/*
 * Writes strings and parsed JSON values in the wire form and supplies the helpers the decoding
 * templates call: type names for error texts, case-insensitive key matching and parsing guarded by
 * a nesting limit. AppendString escapes byte by byte, passing valid multibyte UTF-8 through and
 * replacing invalid bytes. AppendValue walks a parsed tree with an explicit stack and delegates
 * scalars to AppendScalar.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <vector>

#include "base/utf8.h"

namespace orra::base::json {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  // Printable ASCII that needs no escape; every other byte falls out of the run and is handled one
  // character at a time below.
  const auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  while (i < s.size()) {
    // A run that needs no escape goes over in one append.
    const size_t run_start = i;
    while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.data() + run_start, i - run_start);
    // The run reached the end of the input, so nothing is left to escape.
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // Only the first byte is replaced; decoding resumes at the next byte, so a broken sequence of
    // three bytes can yield up to three U+FFFD escapes.
    if (d.size == 0) {  // invalid byte
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

namespace {

// Writes a non-container value; any type that is not null, boolean or string is a number, which
// the library's dump writes.
void AppendScalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    default:
      out += v.dump();
      break;  // numbers
  }
}

}  // namespace

// A loop over an explicit stack, not recursion: the decoder admits nesting deep enough to
// exhaust a thread's stack one frame per level.
void AppendValue(std::string& out, const nlohmann::json& root) {
  // An array or object whose opening bracket has been written, together with the child to visit
  // next.
  struct OpenContainer {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::vector<OpenContainer> open;
  const nlohmann::json* value = &root;
  // Each pass first writes any pending value, then either closes the innermost open container or
  // queues its next child.
  while (true) {
    if (value != nullptr) {
      if (value->is_array() || value->is_object()) {
        out += value->is_array() ? '[' : '{';
        open.push_back({value, value->cbegin()});
      } else {
        AppendScalar(out, *value);
      }
      value = nullptr;
    }
    if (open.empty()) return;
    OpenContainer& top = open.back();
    if (top.next == top.node->cend()) {
      out += top.node->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    // A comma comes before every child except the first.
    if (top.next != top.node->cbegin()) out += ',';
    if (top.node->is_object()) {
      AppendString(out, top.next.key());
      out += ':';
    }
    // The iterator advances here, before the next pass's push_back can reallocate open and leave
    // top dangling.
    value = &*top.next;
    ++top.next;
  }
}

namespace detail {

// Numbers carry their own text, so 1.5 reads as "number 1.5" in an error.
std::string JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number " + v.dump();
  }
}

// An empty where leaves out the field prefix, as in a top-level Decode.
Error TypeError(const nlohmann::json& v, const std::string& expected, std::string_view where) {
  if (where.empty()) return Errorf("cannot read JSON {} as {}", JsonTypeName(v), expected);
  return Errorf("field {}: cannot read JSON {} as {}", where, JsonTypeName(v), expected);
}

bool KeyEqualFold(std::string_view a, std::string_view b) { return utf8::EqualFold(a, b); }

namespace {

// Counts brackets outside strings only; a backslash skips the following character, so an escaped
// quote never ends a string. Unbalanced closers just lower the count and are left for the parser
// to reject.
bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Error ParseText(std::string_view text, nlohmann::json& out) {
  // The check comes before parsing so the parser never builds a tree deeper than the recursive
  // decoding walks can handle.
  if (NestedTooDeep(text)) return Errorf("JSON nested deeper than {} levels", kMaxDepth);
  // Invalid UTF-8 inside strings reads as U+FFFD, as the agent writes it, instead of failing
  // the whole message.
  const std::string valid = utf8::ToValid(text);
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  out = nlohmann::json::parse(valid, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    return Error::New(text.empty() ? "no JSON input" : "input is not valid JSON");
  }
  return {};
}

}  // namespace detail
}  // namespace orra::base::json
