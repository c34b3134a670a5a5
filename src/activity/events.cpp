/*
 * Renders cached activity records into the cloud's message form, and also logs and loads them.
 * ToMessage finds the event's sentence template in a fixed table and fills its [n] placeholders
 * from the record's display arguments through replaceWithArgs. It then pairs that text with the
 * level name, a millisecond timestamp and the actor. LiteralForm writes out a record that does not
 * render, field by field, and LogTimeFromMillis turns stored milliseconds back into a clock time.
 */
#include "activity/events.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/text.h"

namespace orra::activity {
namespace {

// Searched linearly by exact, case-sensitive key. Each [n] names a position in the display
// arguments, and arguments a template never names, such as a second one for the user-enabled
// sentence, are ignored.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTemplates{{
    {kEventUserEnabled, "[0] has been taken over by Orra Identity successfully."},
    {kEventUserDisabled, "[0] has been disabled on [1] successfully."},
    {kEventUserRenamed, "[0] has been renamed to [1] on [2]."},
    {kEventUserPrivilegeChanged,
     "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
    {kEventUserSignedOut, "[0] has been forced to sign out on [1]."},
    {kEventAgentApproved, "[0] has been taken over by Orra Identity successfully."},
    {kEventAgentUpgraded, "Agent on [0] has been upgraded to [1] successfully."},
    {kEventAgentUninstalled,
     "[0] has been changed to Agent Removed status as the agent is detected to be uninstalled on "
     "the device."},
    {kEventUserLoginSucceeded, "[0] has signed in to [1] successfully."},
    {kEventUserLoginFailed, "[0] has failed to sign in to [1]."},
    {kEventUserCreated, "[0] has been created on [1] as a [2] successfully."},
    {kEventUserPasswordUpdated, "[0]'s password has been changed on [1]."},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the placeholder "[digits]" at the start of `text`, or 0.
size_t placeholderLength(std::string_view text) {
  if (text.empty() || text[0] != '[') return 0;
  size_t end = 1;
  while (end < text.size() && isDigit(text[end])) ++end;
  // Rejects "[]" (no digits), text that ends before the closing bracket, and any other character
  // after the digits, so "[-1]" and "[ 0]" stay literal; for "[12]x" it returns 4.
  if (end == 1 || end >= text.size() || text[end] != ']') return 0;
  return end + 1;
}

}  // namespace

std::string_view levelNames(int level) {
  switch (level) {
    case kLevelInfo:
      return "info";
    case kLevelWarning:
      return "warning";
    case kLevelError:
      return "error";
    default:
      return "";
  }
}

std::optional<std::string_view> eventTemplates(std::string_view event) {
  for (const auto& [key, text] : kTemplates) {
    if (key == event) return text;
  }
  return std::nullopt;
}

base::Result<std::string> replaceWithArgs(std::string_view tmpl,
                                          const std::vector<std::string>& args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  size_t copied = 0;
  // `copied` marks the first template byte not yet written to `out`. Scanning resumes after each
  // placeholder, and arguments go only into `out`, so an inserted "[0]" is never expanded.
  for (size_t at = tmpl.find('['); at != std::string_view::npos; at = tmpl.find('[', at)) {
    const size_t length = placeholderLength(tmpl.substr(at));
    if (length == 0) {
      // A bracket that opens no placeholder is stepped past one byte at a time, so in "[[0]]" the
      // search moves on and finds "[0]" at offset 1, giving "[a]" for args {"a"}.
      ++at;
      continue;
    }
    const std::string_view digits = tmpl.substr(at + 1, length - 2);
    int64_t n = 0;
    // The digits are known to be non-empty, so parsing fails only when they exceed int64_t;
    // leading zeros are accepted, and "[02]" reads as 2.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc()) {
      return base::Fail(base::Errorf("placeholder [{}] is not a usable number", digits));
    }
    // n cannot be negative here, since only digits were parsed.
    if (static_cast<uint64_t>(n) >= args.size())
      return base::Fail(base::Error::New("index out of range"));
    out.append(tmpl.substr(copied, at - copied));
    out += args[static_cast<size_t>(n)];
    at += length;
    copied = at;
  }
  out.append(tmpl.substr(copied));
  return out;
}

std::optional<ActivityMessage> ToMessage(const ActivityCtx& record) {
  std::optional<std::string_view> tmpl = eventTemplates(record.Event);
  if (!tmpl) return std::nullopt;
  // A record without display arguments renders with none, so it succeeds only for a template with
  // no placeholders.
  base::Result<std::string> text =
      replaceWithArgs(*tmpl, record.DisplayArgs.value_or(std::vector<std::string>{}));
  if (!text) return std::nullopt;
  // Whole milliseconds, rounded down also before 1970, as the cloud counts them.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(record.LogTime);
  // A level outside the three known ones still renders, with an empty level name.
  return ActivityMessage{std::string(levelNames(record.Level)), millis.time_since_epoch().count(),
                         record.Actor, std::move(*text)};
}

std::string LiteralForm(const ActivityCtx& record) {
  // Absent arguments print as nil while a present but empty list prints as [], so the log tells
  // the two apart.
  std::string args = "nil";
  if (record.DisplayArgs) {
    args = "[";
    for (size_t i = 0; i < record.DisplayArgs->size(); ++i) {
      if (i) args += ", ";
      args += base::Quote((*record.DisplayArgs)[i]);
    }
    args += "]";
  }
  return fmt::format(
      "ActivityCtx{{ID:{}, Level:{}, LogTime:{}, Actor:{}, Event:{}, DisplayArgs:{}}}", record.ID,
      record.Level, base::Quote(vault::db::FormatTimestamp(record.LogTime)),
      base::Quote(record.Actor), base::Quote(record.Event), args);
}

std::string privilegeLabel(std::string_view privilege) {
  const std::string lowered = base::ToLowerAscii(privilege);
  if (lowered == "administrator") return "admin";
  if (lowered == "sudo") return "admin (password required sudo)";
  // Anything else, including "admin" itself, is a general user; only ASCII case is ignored when
  // matching.
  return "general user";
}

base::Result<std::chrono::system_clock::time_point> LogTimeFromMillis(int64_t millis) {
  using std::chrono::system_clock;
  // The limits are the clock's duration range in whole milliseconds, truncated toward zero, so
  // every value inside converts without overflow. With a nanosecond clock, 9223372036854775807 ns
  // gives 9223372036854 ms.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::max()).count();
  constexpr int64_t kMin =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::min()).count();
  if (millis > kMax || millis < kMin) {
    return base::Fail(
        base::Errorf("log time {} ms lies outside the dates this agent can record", millis));
  }
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::milliseconds(millis)));
}

}  // namespace orra::activity
