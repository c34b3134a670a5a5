/*
 * Decides whether a local uid is a system account, from the UID_MIN and UID_MAX lines of a
 * login.defs text.
 */
#include "platform/system_account.h"

#include <charconv>

#include "base/text.h"

namespace orra::platform {

namespace {

// Writes `*out` only when the whole text is a decimal that fits in 32 bits, so "500 # x", "-5" or
// "5000000000" leave the default in place.
void parseU32(std::string_view text, uint32_t* out) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) *out = value;
}

}  // namespace

RegularUidRange ParseRegularUidRange(std::string_view loginDefs) {
  RegularUidRange range;
  while (!loginDefs.empty()) {
    const size_t eol = loginDefs.find('\n');
    std::string_view line = base::TrimSpace(loginDefs.substr(0, eol));
    loginDefs = eol == std::string_view::npos ? std::string_view() : loginDefs.substr(eol + 1);
    const size_t space = line.find_first_of(" \t");
    // Lines without a space or tab, blank ones included, are skipped before `front()` is read, so
    // an empty line is never indexed.
    if (space == std::string_view::npos || line.front() == '#') continue;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = base::TrimSpace(line.substr(space));
    // A key that appears twice ends with its last readable value, e.g. "UID_MIN 500" then "UID_MIN
    // 800" gives 800.
    if (key == "UID_MIN") parseU32(value, &range.min);
    if (key == "UID_MAX") parseU32(value, &range.max);
  }
  return range;
}

bool IsSystemUid(uint32_t uid, const RegularUidRange& range) {
  // With the defaults, 999 and 60001 are system uids while 1000 and 60000 are regular; uid 0 stays
  // a system uid even when UID_MIN is 0.
  return uid == 0 || uid < range.min || uid > range.max;
}

}  // namespace orra::platform
