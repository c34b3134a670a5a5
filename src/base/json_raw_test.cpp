/*
 * Tests RawMember, which finds the value of one top-level member and returns its exact bytes, and
 * Compact, which removes whitespace between tokens and escapes HTML characters and U+2028 inside
 * strings.
 */
#include "base/json_raw.h"

#include <gtest/gtest.h>

namespace orra::base::json {
namespace {

// Key matching ignores case and decodes escapes in keys. When "data" and "DATA" both appear, the
// later value is returned. Braces inside strings do not end the value. A top-level array, a
// missing key, and truncated text all give no result.
TEST(RawMember, FindsExactBytesOfMember) {
  const struct {
    std::string text;
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":1,"data":{"k":[1,{"x":"}"}]}})", "data", R"({"k":[1,{"x":"}"}]})"},
      {" { \"DaTa\" :\t\"q\\\"}\" } ", "data", R"("q\"}")"},
      {R"({"d\u0061ta":true})", "data", "true"},
      {R"({"data":1,"DATA":2})", "data", "2"},
      {R"({"other":1})", "data", std::nullopt},
      {R"({})", "data", std::nullopt},
      {R"([{"data":1}])", "data", std::nullopt},
      {R"({"data":)", "data", std::nullopt},
      {R"({"data":1)", "data", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = RawMember(c.text, c.key);
    // The result is turned into an owned string, so it can be compared with the expected optional.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.text;
  }
}

TEST(Compact, RemovesSpaceAndEscapesHtmlCharacters) {
  const auto got = Compact("{ \"a\" : [ 1 , \"x y<>&\xe2\x80\xa8\" ] ,\n\"b\":\"\\\"<\"}");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"({"a":[1,"x y\u003c\u003e\u0026\u2028"],"b":"\"\u003c"})");
  // Truncated text and empty text both fail, not just malformed text.
  EXPECT_FALSE(Compact("{\"a\":"));
  EXPECT_FALSE(Compact(""));
}

}  // namespace
}  // namespace orra::base::json
