#pragma once

// JSON for wire records, in the form the cloud reads and writes.
// Encoding: keys in record order, no white space, '<' '>' '&' U+2028 U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, integers as integers.
// Decoding: exact key first, then case-insensitive; unknown keys ignored; null or missing
// leaves the field as it is; a wrong JSON type, or a non-integer or out-of-range number in
// an integer field, fails the whole value.

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace orra::base::json {

// JSON text kept as it is, decoded later by whoever knows its record; empty encodes as null.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// Appends `s` as a JSON string in the agent's wire form: '<' '>' '&' U+2028 U+2029 as \u escapes,
// bytes that are not valid UTF-8 as U+FFFD.
void AppendString(std::string& out, std::string_view s);
// Appends an arbitrary JSON value; object keys come in sorted order, so equal values encode to
// equal bytes.
void AppendValue(std::string& out, const nlohmann::json& v);

template <typename T>
void Append(std::string& out, const T& v);

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// What a field of type T holds, in the words of the decoding error texts.
template <typename T>
std::string ExpectedTypeText() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (kIsInteger<T>) {
    return std::string(std::is_signed_v<T> ? "" : "unsigned ") + std::to_string(sizeof(T) * 8) +
           "-bit integer";
  } else if constexpr (IsVector<T>::value)
    return "list of " + ExpectedTypeText<typename T::value_type>();
  else if constexpr (IsOptional<T>::value)
    return ExpectedTypeText<typename T::value_type>();
  else if constexpr (IsStringMap<T>::value)
    return "object of " + ExpectedTypeText<typename T::mapped_type>();
  else if constexpr (Record<T>)
    return std::string(RecordName<T>());
  else
    return "JSON value";
}

std::string JsonTypeName(const nlohmann::json& v);
Error TypeError(const nlohmann::json& v, const std::string& expected, std::string_view where);
bool KeyEqualFold(std::string_view a, std::string_view b);
Error ParseText(std::string_view text, nlohmann::json& out);
// The deepest nesting accepted: deeper input could exhaust the stack of the recursive walks over
// a parsed value.
inline constexpr int kMaxDepth = 10000;
}  // namespace detail

template <typename T>
void Append(std::string& out, const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsInteger<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.empty() ? "null" : v.text;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    AppendValue(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      Append(out, *v);
    else
      out += "null";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Append(out, e);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      Append(out, e);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      if (!first) out += ',';
      first = false;
      AppendString(out, f.key);
      out += ':';
      Append(out, v.*(f.member));
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <typename T>
std::string Encode(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

// Decodes a parsed value into `out`; `where` names the field for error texts.
template <typename T>
Error FromValue(const nlohmann::json& v, T& out, std::string_view where = "") {
  using namespace detail;
  if (v.is_null()) {
    if constexpr (IsOptional<T>::value)
      out.reset();
    else if constexpr (std::is_same_v<T, nlohmann::json>)
      out = nullptr;
    else if constexpr (IsVector<T>::value || IsStringMap<T>::value)
      out.clear();
    else if constexpr (std::is_same_v<T, Raw>)
      out.text = "null";
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(v, ExpectedTypeText<T>(), where);
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return TypeError(v, ExpectedTypeText<T>(), where);
    out = v.get<bool>();
  } else if constexpr (kIsInteger<T>) {
    if (v.is_number_unsigned()) {
      const uint64_t n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return TypeError(v, ExpectedTypeText<T>(), where);
      }
      out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      const int64_t n = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) {
          return TypeError(v, ExpectedTypeText<T>(), where);
        }
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
          return TypeError(v, ExpectedTypeText<T>(), where);
        }
      }
      out = static_cast<T>(n);
    } else {
      return TypeError(v, ExpectedTypeText<T>(), where);
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text.clear();
    AppendValue(out.text, v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (Error e = FromValue(v, inner, where); e.failed()) return e;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError(v, ExpectedTypeText<T>(), where);
    T items;
    items.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      if (Error err = FromValue(e, item, where); err.failed()) return err;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return TypeError(v, ExpectedTypeText<T>(), where);
    for (const auto& [k, e] : v.items()) {
      typename T::mapped_type item{};
      if (Error err = FromValue(e, item, where); err.failed()) return err;
      out[k] = std::move(item);
    }
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return TypeError(v, ExpectedTypeText<T>(), where);
    Error err;
    ForEachField<T>([&](const auto& f) {
      if (err.failed()) return;
      auto it = v.find(std::string(f.key));
      if (it == v.end()) {
        for (auto j = v.begin(); j != v.end(); ++j) {
          if (KeyEqualFold(j.key(), f.key)) {
            it = j;
            break;
          }
        }
      }
      if (it == v.end()) return;
      const std::string field = std::string(RecordName<T>()) + "." + std::string(f.key);
      err = FromValue(*it, out.*(f.member), field);
    });
    return err;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return {};
}

// Parses `text` and decodes it into `out`.
template <typename T>
Error Decode(std::string_view text, T& out) {
  nlohmann::json v;
  if (Error e = detail::ParseText(text, v); e.failed()) return e;
  return FromValue(v, out);
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (Error e = Decode(text, out); e.failed()) return Fail(e);
  return out;
}

}  // namespace orra::base::json
