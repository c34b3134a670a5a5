#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orra::base::utf8 {

struct Decoded {
  char32_t rune = 0;
  size_t size = 0;  // 0 when the first byte does not start a valid sequence
};

// Decodes the first UTF-8 sequence of `s` (shortest form, no surrogates, at most U+10FFFF).
Decoded DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t rune);
// `s` with each invalid byte replaced by U+FFFD.
std::string ToValid(std::string_view s);
// Equality under simple Unicode case folding: "K", "k" and the Kelvin sign are one letter.
bool EqualFold(std::string_view a, std::string_view b);
// Simple case folding of one rune.
char32_t FoldRune(char32_t r);
// Every rune folded, an invalid byte as U+FFFD: EqualFold(a, b) exactly when Fold(a) == Fold(b),
// so folded strings can key a hash set.
std::string Fold(std::string_view s);

}  // namespace orra::base::utf8
