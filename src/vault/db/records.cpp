/*
 * Converts vault values to and from text. Display arguments are JSON lists of strings, read first
 * by a scan for the form this agent writes, and otherwise by the JSON decoder. Timestamps are
 * written in local time as "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM", and ParseTimestamp reads
 * exactly that form back into a UTC instant. The EntryForm overloads give the one-line form of a
 * batch entry that error messages show.
 */
#include "vault/db/records.h"

#include <time.h>

#include <charconv>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace orra::vault::db {

std::string MarshalDisplayArgs(const std::optional<std::vector<std::string>>& args) {
  return base::json::Encode(args);
}

namespace {

// A text that needs no unescaping: valid UTF-8 without quotes, backslashes or control bytes.
bool isPlainText(std::string_view s) {
  // ASCII bytes are tested one at a time; a higher lead byte consumes its whole UTF-8 sequence,
  // and a decode size of zero rejects the text.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    const size_t size = base::utf8::DecodeRune(s.substr(i)).size;
    if (size == 0) return false;
    i += size;
  }
  return true;
}

// The list in the form this agent writes it, ["a","b"] with no escapes and no spaces, read
// without a parser: every uploaded row goes through here, and the general parser took more time
// than the rest of the upload together. Anything else is left to the parser (nothing).
std::optional<std::vector<std::string>> plainList(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> args;
  // Example: ["a","b"] leaves "a","b", and each pass takes one quoted item and one comma; [] gives
  // an empty list.
  std::string_view rest = text.substr(1, text.size() - 2);
  while (!rest.empty()) {
    if (rest.front() != '"') return std::nullopt;
    // The next quote ends the item, so an escaped quote leaves a backslash in it, and isPlainText
    // then hands the text to the parser.
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view item = rest.substr(1, close - 1);
    if (!isPlainText(item)) return std::nullopt;
    args.emplace_back(item);
    rest.remove_prefix(close + 1);
    if (rest.empty()) break;
    // A comma must be followed by another item: ["a",] and ["a" ,"b"] both go to the parser.
    if (rest.front() != ',' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
  }
  return args;
}

}  // namespace

std::optional<std::vector<std::string>> UnmarshalDisplayArgs(std::string_view text) {
  std::optional<std::vector<std::string>> args = plainList(text);
  if (args) return args;
  if (base::json::Decode(text, args).failed()) return std::nullopt;
  return args;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor keeps nanos in [0, 1e9) even for times before the epoch.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const time_t tt = system_clock::to_time_t(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // Trailing zeros are dropped: 123400000 ns prints as .1234, and a whole second prints no
    // fraction.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  // tm_gmtoff is seconds east of UTC: -18000 gives -300 minutes and the suffix -05:00.
  const long off_min = tm.tm_gmtoff / 60;
  const long abs_min = off_min < 0 ? -off_min : off_min;
  out += fmt::format("{}{:02}:{:02}", off_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return out;
}

base::Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  const auto bad = [&] {
    return base::Fail(base::Errorf("cannot parse {} as a timestamp", base::Quote(text)));
  };
  size_t pos = 0;
  // Takes exactly `digits` characters and needs from_chars to consume them all, so an hour written
  // "7:" fails.
  auto number = [&](size_t digits, int& out) {
    if (pos + digits > text.size()) return false;
    const char* first = text.data() + pos;
    auto [p, ec] = std::from_chars(first, first + digits, out);
    if (ec != std::errc() || p != first + digits) return false;
    pos += digits;
    return true;
  };
  auto expect = [&](char c) { return pos < text.size() && text[pos++] == c; };
  int y, mo, d, h, mi, s, oh, om;
  if (!number(4, y) || !expect('-') || !number(2, mo) || !expect('-') || !number(2, d) ||
      !expect(' ') || !number(2, h) || !expect(':') || !number(2, mi) || !expect(':') ||
      !number(2, s)) {
    return bad();
  }
  int64_t nanos = 0;
  // Up to nine digits, padded on the right: .5 becomes 500000000 ns; a tenth digit is left unread
  // and fails the offset check.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9) {
      nanos = nanos * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return bad();
  const int sign = text[pos++] == '-' ? -1 : 1;
  if (!number(2, oh) || !expect(':') || !number(2, om) || pos != text.size()) return bad();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59 || om > 59) return bad();
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  // Subtracting the offset gives UTC: 10:00:00+02:00 becomes 08:00:00.
  const auto utc = local - sign * (hours(oh) + minutes(om));
  return time_point_cast<system_clock::duration>(utc + nanoseconds(nanos));
}

std::string EntryForm(const RandomDbUserCtx& e) { return base::DefaultForm(e); }

std::string EntryForm(const VerifierDbUserCtx& e) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", e.UserID, e.Username, e.DisplayName,
                     e.HashType, e.HashMeta, e.UserStatus, e.UID, e.GID, e.Privilege, e.Version);
}

// An absent DisplayArgs prints as an empty list.
std::string EntryForm(const ActivityCtx& e) {
  return fmt::format("{{{} {} {} {} {} {}}}", e.ID, e.Level, FormatTimestamp(e.LogTime), e.Actor,
                     e.Event,
                     base::DefaultForm(e.DisplayArgs.value_or(std::vector<std::string>{})));
}

std::string EntryForm(uint64_t id) { return std::to_string(id); }

}  // namespace orra::vault::db
