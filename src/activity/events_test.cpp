/*
 * Checks the activity rendering functions with table-driven cases, each iteration tagged by
 * SCOPED_TRACE or a streamed value so a failure names its case. Records are built as ActivityCtx
 * aggregates in the order ID, level, log time, actor, event and display arguments. ToMessage's
 * output is compared field by field and once as encoded JSON. The cases pin placeholder parsing,
 * timestamp rounding, clock range limits and privilege labels at their edges.
 */
#include "activity/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/error_matchers.h"

namespace orra::activity {
namespace {

using ::orra::base::testing::HasErrorText;
using namespace std::chrono;

// 2023-11-14T22:13:20Z is 1700000000 s after the epoch.
const system_clock::time_point kT0{seconds(1700000000)};

// All twelve table keys must render. The lookups at the end show that unknown keys and keys in a
// different case find no template.
TEST(EventTemplates, EveryKeyRendersItsSentence) {
  const struct {
    std::string_view event;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"user_enabled",
       {"alice", "PC-7"},
       "alice has been taken over by Orra Identity successfully."},
      {"user_disabled", {"alice", "PC-7"}, "alice has been disabled on PC-7 successfully."},
      {"user_renamed", {"alice", "alicia", "PC-7"}, "alice has been renamed to alicia on PC-7."},
      {"user_privilege_changed",
       {"alice", "admin", "general user", "PC-7"},
       "alice's privilege has been changed from admin to general user on PC-7 successfully."},
      {"user_signed_out", {"alice", "PC-7"}, "alice has been forced to sign out on PC-7."},
      {"agent_approved", {"PC-7"}, "PC-7 has been taken over by Orra Identity successfully."},
      {"agent_upgraded",
       {"PC-7", "1.0.0-00262"},
       "Agent on PC-7 has been upgraded to 1.0.0-00262 successfully."},
      {"agent_uninstalled",
       {"PC-7"},
       "PC-7 has been changed to Agent Removed status as the agent is detected to be "
       "uninstalled on the device."},
      {"user_login_succeeded", {"alice", "PC-7"}, "alice has signed in to PC-7 successfully."},
      {"user_login_failed", {"alice", "PC-7"}, "alice has failed to sign in to PC-7."},
      {"user_created",
       {"alice", "PC-7", "standard user"},
       "alice has been created on PC-7 as a standard user successfully."},
      {"user_password_updated", {"alice", "PC-7"}, "alice's password has been changed on PC-7."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // Level, time and actor stay fixed, and only the event text is compared. The user-enabled case
    // passes a second argument its template never uses, showing that extra arguments are accepted.
    std::optional<ActivityMessage> message =
        ToMessage({7, kLevelInfo, kT0, "system", std::string(c.event), c.args});
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->event, c.want);
  }
  EXPECT_FALSE(eventTemplates("user_deleted").has_value());
  EXPECT_FALSE(eventTemplates("USER_ENABLED").has_value());
}

TEST(ReplaceWithArgs, FillsPlaceholdersLeftToRight) {
  // The second argument itself holds a placeholder, to show that substituted text is not scanned
  // again.
  const std::vector<std::string> args = {"a", "b[0]", "c"};
  const struct {
    std::string_view tmpl;
    std::string want;
  } cases[] = {
      {"[0]-[2]-[0]", "a-c-a"},
      {"no placeholders", "no placeholders"},
      {"[1]", "b[0]"},                           // an inserted argument is not expanded again
      {"[[0]]", "[a]"},                          // the innermost bracket pair is the placeholder
      {"[00] [02]", "a c"},                      // leading zeros read as decimal
      {"[] [x] [-1] [ 0]", "[] [x] [-1] [ 0]"},  // not placeholders
      {"end [", "end ["},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    base::Result<std::string> out = replaceWithArgs(c.tmpl, args);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
}

// Separates two failures: an index past the arguments, and digits that do not parse as a 64-bit
// number.
TEST(ReplaceWithArgs, PlaceholderPastTheArgumentsOrTooLargeFails) {
  EXPECT_THAT(replaceWithArgs("[0] and [1]", {"only"}), HasErrorText("index out of range"));
  EXPECT_THAT(replaceWithArgs("[0]", {}), HasErrorText("index out of range"));
  // Past a 64-bit number: a parse failure, not an index.
  base::Result<std::string> huge = replaceWithArgs("[99999999999999999999]", {"a"});
  ASSERT_FALSE(huge.has_value());
  // Only checks that the error text differs, since the parse error embeds the digits.
  EXPECT_NE(huge.error().Text(), "index out of range");
  // The largest 64-bit number parses and is simply out of range.
  EXPECT_THAT(replaceWithArgs("[9223372036854775807]", {"a"}), HasErrorText("index out of range"));
}

TEST(ToMessage, LevelTimeAndActor) {
  const struct {
    int level;
    std::string_view name;
  } levels[] = {{0, "info"}, {1, "warning"}, {2, "error"}, {5, ""}, {-1, ""}};
  // Levels 0 to 2 name info, warning and error; 5 and -1 fall through to the empty name yet still
  // render.
  for (const auto& l : levels) {
    SCOPED_TRACE(l.level);
    auto message = ToMessage({1, l.level, kT0, "bob", "user_signed_out", {{"bob", "PC"}}});
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->level, l.name);
    EXPECT_EQ(levelNames(l.level), l.name);
  }

  // Sub-millisecond parts are dropped, rounding down also before 1970.
  const struct {
    system_clock::time_point at;
    int64_t want;
  } times[] = {
      {kT0 + nanoseconds(123456789), 1700000000123},
      {kT0 + nanoseconds(999999), 1700000000000},
      {system_clock::time_point{} - nanoseconds(1), -1},
  };
  // 123456789 ns past kT0 is 123.456789 ms, floored to 123. 999999 ns stays under one millisecond,
  // and one nanosecond before the epoch floors to -1 rather than truncating to 0.
  for (const auto& t : times) {
    auto message = ToMessage({1, 0, t.at, "system", "agent_approved", {{"PC"}}});
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->timestamp, t.want);
    EXPECT_EQ(message->actor, "system");
  }
  // Encoding fixes the JSON field names and their order: level, timestamp, actor, event.
  EXPECT_EQ(base::json::Encode(*ToMessage({1, 1, kT0, "carol", "agent_approved", {{"PC"}}})),
            R"({"level":"warning","timestamp":1700000000000,"actor":"carol",)"
            R"("event":"PC has been taken over by Orra Identity successfully."})");
}

TEST(ToMessage, UnknownEventOrMissingArgumentDoesNotRender) {
  EXPECT_FALSE(ToMessage({1, 0, kT0, "system", "user_deleted", {{"a", "b"}}}).has_value());
  // The disabled template needs [1], so a single argument makes substitution fail and no message
  // is produced.
  EXPECT_FALSE(ToMessage({1, 0, kT0, "system", "user_disabled", {{"alice"}}}).has_value());
  // Absent display arguments count as none, so the same template fails again.
  EXPECT_FALSE(ToMessage({1, 0, kT0, "system", "user_disabled", std::nullopt}).has_value());
}

TEST(LiteralForm, NamesEveryField) {
  // The actor holds a quote to show that strings are quoted with escaping. The log time's text is
  // not pinned, only the fields around it.
  const std::string form = LiteralForm({42, 5, kT0, "sys\"tem", "bogus", {{"a", "b c"}}});
  EXPECT_THAT(form, ::testing::StartsWith(R"(ActivityCtx{ID:42, Level:5, LogTime:")"));
  EXPECT_THAT(form, ::testing::EndsWith(
                        R"(", Actor:"sys\"tem", Event:"bogus", DisplayArgs:["a", "b c"]})"));
  // Absent display arguments print as nil, not as an empty list.
  EXPECT_THAT(LiteralForm({1, 0, kT0, "", "", std::nullopt}),
              ::testing::EndsWith("DisplayArgs:nil}"));
}

// Values inside the clock's range must round-trip; for values outside it, the error must mention
// the input.
TEST(LogTimeFromMillis, TakesWhatTheClockHoldsAndRefusesTheRest) {
  using std::chrono::milliseconds;
  const struct {
    int64_t millis;
    bool ok;
  } cases[] = {
      {1700000000123, true},
      {-1500, true},
      {0, true},
      {9223372036854, true},   // 2262-04-11, the clock's last millisecond
      {-9223372036854, true},  // 1677-09-21, its first
      {9223372036855, false},  // one past: would wrap to 1677
      {-9223372036855, false},
      {9999999999999999, false},
      {INT64_MAX, false},
      {INT64_MIN, false},
  };
  for (const auto& c : cases) {
    auto time = LogTimeFromMillis(c.millis);
    ASSERT_EQ(time.has_value(), c.ok) << c.millis;
    if (c.ok) {
      // Within range the conversion is exact, so converting back yields the same count.
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(time->time_since_epoch()).count(),
                c.millis);
    } else {
      EXPECT_THAT(time.error().Text(), ::testing::HasSubstr(std::to_string(c.millis)));
    }
  }
}

// Only the two names match, in any case; the near miss "admin" and the empty string both fall back
// to general user.
TEST(PrivilegeLabel, LowerCasedThenNamed) {
  const struct {
    std::string_view privilege;
    std::string_view label;
  } cases[] = {
      {"Administrator", "admin"},
      {"administrator", "admin"},
      {"SUDO", "admin (password required sudo)"},
      {"user", "general user"},
      {"", "general user"},
      {"admin", "general user"},
  };
  for (const auto& c : cases) EXPECT_EQ(privilegeLabel(c.privilege), c.label) << c.privilege;
}

}  // namespace
}  // namespace orra::activity
