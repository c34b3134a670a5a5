#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orra::crypto {

// Overwrites bytes with zeros in a way the compiler cannot drop.
void Wipe(std::span<char> bytes);
inline void Wipe(std::string& bytes) { Wipe(std::span<char>(bytes.data(), bytes.size())); }
inline void Wipe(std::optional<std::string>& bytes) {
  if (bytes) Wipe(*bytes);
}

// Equal contents; the time taken depends on the lengths only, never on where a difference lies.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace orra::crypto
