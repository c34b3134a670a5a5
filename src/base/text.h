#pragma once

// Text forms of log lines and error texts (%q, the %v default form, times), and text helpers.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace orra::base {

// The %q form: a double-quoted text with backslash escapes; printable Unicode stays as it is.
std::string Quote(std::string_view s);

// RFC 3339 local time with whole seconds and the zone offset ("Z" for UTC).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// The %v default form. Records print as {f1 f2}, lists as [a b], maps as map[k:v].
template <typename T>
void AppendDefaultForm(std::string& out, const T& v) {
  using namespace json::detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsInteger<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.ok() ? "<nil>" : v.Text();
  } else if constexpr (std::is_same_v<T, json::Raw>) {
    out += '[';
    for (size_t i = 0; i < v.text.size(); ++i) {
      if (i) out += ' ';
      out += std::to_string(static_cast<unsigned char>(v.text[i]));
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out += v.dump();
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      AppendDefaultForm(out, *v);
    else
      out += "<nil>";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendDefaultForm(out, e);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      AppendDefaultForm(out, e);
    }
    out += ']';
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      if (!first) out += ' ';
      first = false;
      AppendDefaultForm(out, v.*(f.member));
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no default form");
  }
}

template <typename T>
std::string DefaultForm(const T& v) {
  std::string out;
  AppendDefaultForm(out, v);
  return out;
}

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at every occurrence of `sep`: n separators give n+1 pieces ('' splits characters).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Parses a whole text as a decimal integer (optional sign, nothing around it).
std::optional<int64_t> ParseInt(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);

}  // namespace orra::base
