#pragma once

// Working on JSON text without re-encoding it, so bytes passed on stay exactly as they came.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::base::json {

// The exact bytes of member `key` of the JSON object in `text`. Keys match the way records
// decode their fields: exactly or without regard to case, the last matching key winning.
// nullopt when `text` is not an object or has no such member. Meant for text that already
// parsed as JSON; anything malformed gives nullopt rather than a guess.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// Raw JSON text in the agent's wire form: the text must be JSON; insignificant white space is
// removed and, inside strings, '<' '>' '&' U+2028 U+2029 are written as \u escapes.
Result<std::string> Compact(std::string_view text);

}  // namespace orra::base::json
