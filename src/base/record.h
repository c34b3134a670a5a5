#pragma once

#include <string_view>
#include <tuple>

namespace orra::base {

// One field of a record: its wire key and its member. A record declares its fields once,
//   static constexpr auto Fields() { return std::make_tuple(Field("channel", &Message::channel),
//   ...); }
// and JSON encoding, decoding and the default text form are all derived from that table.
// A record may also name itself for error texts: static constexpr std::string_view kName =
// "Message";
template <typename C, typename M>
struct FieldDef {
  std::string_view key;
  M C::*member;
};

template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member) {
  return {key, member};
}

template <typename T>
concept Record = requires {
  T::Fields();
};

template <typename T>
constexpr std::string_view RecordName() {
  if constexpr (requires { T::kName; }) {
    return T::kName;
  } else {
    return "record";
  }
}

// Calls fn(field) for each field in declaration order.
template <Record T, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::Fields());
}

}  // namespace orra::base
