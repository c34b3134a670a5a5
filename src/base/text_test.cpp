/*
 * Table-driven tests pin down the text forms from base/text.h and the case folding from
 * base/utf8.h: Quote escaping, the %v default form of records, lists, maps and optionals, RFC 3339
 * output under several TZ settings, and the trim, split, integer and ASCII case helpers. Each
 * table loop streams the input or the expected text into the failure message, so a failing row can
 * be told apart from the others. ZoneTest changes the process time zone through TZ and tzset and
 * puts UTC back after each test.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/utf8.h"

namespace orra::base {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      // Escapes on both sides of a tab, which leaves the plain-ASCII path.
      {"{\"k\":\"v\"}\t\"\\caf\xc3\xa9\"", R"("{\"k\":\"v\"}\t\"\\caf)"
                                           "\xc3\xa9"
                                           R"(\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},           // C1 control
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space
      {"\xc2\xad", R"("\u00ad")"},           // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},       // zero-width space
      {"\xe2\x80\xae", R"("\u202e")"},       // right-to-left override
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xcd\xb8", R"("\u0378")"},      // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

// Fields() gives the print order of the members, so Point{1, "a"} prints as {1 a}.
struct Point {
  int64_t x = 0;
  std::string label;
  static constexpr auto Fields() {
    return std::make_tuple(Field("x", &Point::x), Field("label", &Point::label));
  }
};

// Shape nests every branch of the default form inside one record: a string, a bool, a list of
// records, a string map, an optional and an Error.
struct Shape {
  std::string name;
  bool closed = false;
  std::vector<Point> points;
  std::map<std::string, int> tags;
  std::optional<std::string> note;
  Error err;
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &Shape::name), Field("closed", &Shape::closed),
                           Field("points", &Shape::points), Field("tags", &Shape::tags),
                           Field("note", &Shape::note), Field("err", &Shape::err));
  }
};

TEST(DefaultFormTest, RecordsListsAndMaps) {
  // The empty name prints as nothing, so the opening brace is followed directly by the separating
  // space; the empty optional and the ok Error both print <nil>.
  EXPECT_EQ(DefaultForm(Shape{}), "{ false [] map[] <nil> <nil>}");
  Shape s{"tri", true, {{1, "a"}, {-2, "b c"}}, {{"z", 1}, {"a", 2}}, "n", Error::New("boom")};
  // std::map keeps keys sorted, so tags inserted as z then a print as map[a:2 z:1]; the label "b
  // c" is not quoted, so spaces inside fields make this form ambiguous to read back.
  EXPECT_EQ(DefaultForm(s), "{tri true [{1 a} {-2 b c}] map[a:2 z:1] n boom}");
  EXPECT_EQ(DefaultForm(std::vector<std::string>{"x", "y"}), "[x y]");
  // json::Raw prints as its bytes in decimal, '{' and '}' giving 123 and 125.
  EXPECT_EQ(DefaultForm(json::Raw{"{}"}), "[123 125]");
  // uint8_t takes the integer branch rather than printing as a character, so 7 becomes the text
  // "7".
  EXPECT_EQ(DefaultForm(uint8_t{7}), "7");
}

class ZoneTest : public ::testing::Test {
 protected:
  // setenv alone leaves the C library's zone as it was; tzset rereads TZ so the next local-time
  // conversion uses the new zone.
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts UTC back so the zone a case set does not carry into tests that run later in the same
  // process.
  void TearDown() override { SetZone("UTC"); }
};

TEST_F(ZoneTest, RFC3339WithZOrOffset) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709296496)) +
                 std::chrono::milliseconds(999);  // 2024-03-01T12:34:56.999Z: fraction dropped
  // POSIX TZ offsets count west as positive, so IST-5:30 lies east of UTC: 12:34:56 plus 5:30 is
  // 18:04:56 with +05:30, while NST+3:30 gives 09:04:56 with -03:30.
  const std::pair<const char*, std::string> cases[] = {
      {"UTC", "2024-03-01T12:34:56Z"},           {"GMT0", "2024-03-01T12:34:56Z"},
      {"IST-5:30", "2024-03-01T18:04:56+05:30"}, {"NST+3:30", "2024-03-01T09:04:56-03:30"},
      {"EST+5", "2024-03-01T07:34:56-05:00"},
  };
  for (const auto& [tz, want] : cases) {
    SetZone(tz);
    EXPECT_EQ(FormatRFC3339(t), want) << tz;
  }
}

TEST(TextHelpersTest, TrimSpaceAndSplit) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \r\n"), "");
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  // A trailing separator gives a trailing empty piece: one separator, two pieces.
  EXPECT_EQ(Split("line\n", "\n"), (std::vector<std::string>{"line", ""}));
  // Empty input is one empty piece, not zero pieces.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a=>b", "=>"), (std::vector<std::string>{"a", "b"}));
  // An empty separator splits into characters.
  EXPECT_EQ(Split("a\xc3\xa9"
                  "b",
                  ""),
            (std::vector<std::string>{"a", "\xc3\xa9", "b"}));
  // With an empty separator, though, empty input gives no pieces at all.
  EXPECT_EQ(Split("", ""), std::vector<std::string>{});
}

// Only an optional single sign followed by digits is accepted; the int64 range is exact at both
// ends, one past INT64_MAX fails, and surrounding white space, including a lone carriage return,
// is refused rather than trimmed.
TEST(TextHelpersTest, ParseIntTakesWholeDecimalOnly) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"5", 5},
      {"-12", -12},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"5\r", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseInt(in), want) << in;
}

TEST(TextHelpersTest, AsciiCase) {
  // Only ASCII letters change case; the bytes of the multibyte letter pass through untouched.
  EXPECT_EQ(ToUpperAscii("abc-\xc3\xa9Z"), "ABC-\xc3\xa9Z");
  EXPECT_EQ(ToLowerAscii("ABC-\xc3\x89z"), "abc-\xc3\x89z");
}

// Each pair is checked in both orders, and Fold is checked against EqualFold so that keys built
// from folded strings give the same answer as the comparison.
TEST(EqualFoldTest, SimpleCaseFolding) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Administrator", "aDMINISTRATOR", true},
      {"k", "\xe2\x84\xaa", true},  // Kelvin sign
      {"K", "\xe2\x84\xaa", true},
      {"s", "\xc5\xbf", true},  // long s
      {"S", "\xc5\xbf", true},
      {"\xc3\x89", "\xc3\xa9", true},      // É é
      {"\xcf\x83", "\xcf\x82", true},      // σ ς
      {"\xce\xa3", "\xcf\x82", true},      // Σ ς
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß ẞ
      {"i", "\xc4\xb0", false},            // dotted capital I has no simple fold
      {"I", "\xc4\xb1", false},            // nor has dotless i
      {"\xc4\xb0", "\xc4\xb1", false},
      {"ab", "a", false},
      {"", "", true},
      {"abc", "abd", false},
      {"a\xff", "A\xef\xbf\xbd", true},  // an invalid byte reads as U+FFFD
      {"a\xff", "a?", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(utf8::EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    // Folded strings key the name sets: equal exactly when the names are.
    EXPECT_EQ(utf8::Fold(c.a) == utf8::Fold(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace orra::base
