/*
 * Tests the record-driven JSON codec. Encode writes fields in the order Fields() lists them and
 * escapes HTML characters and invalid UTF-8. Decode prefers an exact key over a case-insensitive
 * match. A null or missing member leaves the field as it was. A wrong type or an out-of-range
 * integer fails the whole decode with an error naming the record and field. Nesting is capped.
 * Inner and Outer are the sample records, and Outer has one member of each kind the codec handles.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace orra::base {
namespace {

// kName is what error texts print before the field, as in "field Inner.n".
struct Inner {
  std::string name;
  int32_t n = 0;
  static constexpr std::string_view kName = "Inner";
  // Each entry pairs a wire key with a member pointer, and the codec walks this tuple in order.
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &Inner::name), Field("n", &Inner::n));
  }
  bool operator==(const Inner&) const = default;
};

// Members cover text, bool, signed and unsigned widths, a list, an optional list, a nested record,
// a list of records, a map, and raw JSON.
struct Outer {
  std::string text;
  bool flag = false;
  int64_t big = 0;
  uint16_t small = 0;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> maybe;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, int64_t> counts;
  json::Raw raw;
  static constexpr std::string_view kName = "Outer";
  static constexpr auto Fields() {
    return std::make_tuple(Field("text", &Outer::text), Field("flag", &Outer::flag),
                           Field("big", &Outer::big), Field("small", &Outer::small),
                           Field("list", &Outer::list), Field("maybe", &Outer::maybe),
                           Field("inner", &Outer::inner), Field("items", &Outer::items),
                           Field("counts", &Outer::counts), Field("raw", &Outer::raw));
  }
};

// A default Outer shows the empty forms: a list encodes as [], a disengaged optional as null, a
// map as {}, and an empty Raw as null.
TEST(JsonEncodeTest, KeysInRecordOrderEmptyListsAndNulls) {
  EXPECT_EQ(json::Encode(Outer{}),
            R"({"text":"","flag":false,"big":0,"small":0,"list":[],"maybe":null,)"
            R"("inner":{"name":"","n":0},"items":[],"counts":{},"raw":null})");
  Outer full;
  full.text = "t";
  full.flag = true;
  // The smallest int64 is written as -max - 1, because the literal 9223372036854775808 does not
  // fit in int64.
  full.big = -9223372036854775807 - 1;
  full.small = 65535;
  full.list = {"a", "b"};
  // An engaged but empty optional encodes as [], not null.
  full.maybe = std::vector<std::string>{};
  full.inner = {"in", 3};
  full.items = {{"x", 1}, {"y", -2}};
  // std::map keeps its keys sorted, so "a" is encoded before "z" whatever the insertion order.
  full.counts = {{"z", 1}, {"a", 2}};
  // The raw text is placed into the output as it is.
  full.raw.text = R"({"k":[1,2]})";
  EXPECT_EQ(json::Encode(full),
            R"({"text":"t","flag":true,"big":-9223372036854775808,"small":65535,)"
            R"("list":["a","b"],"maybe":[],"inner":{"name":"in","n":3},)"
            R"("items":[{"name":"x","n":1},{"name":"y","n":-2}],"counts":{"a":2,"z":1},)"
            R"("raw":{"k":[1,2]}})");
}

TEST(JsonEncodeTest, StringEscapesHtmlCharactersAndSeparators) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"caf\xc3\xa9 / \x7f \xf0\x9f\x98\x80", "\"caf\xc3\xa9 / \x7f \xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json::Encode(in), want);
}

TEST(JsonDecodeTest, ExactKeyFirstThenCaseInsensitive) {
  // With no exact "text" key, "TEXT" is matched ignoring case. The unknown member is skipped,
  // nested content included.
  auto r = json::Decode<Outer>(R"({"TEXT":"folded","Flag":true,"unknown":{"deep":[1]}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->text, "folded");
  EXPECT_TRUE(r->flag);

  // "Text" comes first, but the exact key "text" still wins.
  r = json::Decode<Outer>(R"({"Text":"folded","text":"exact"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "exact");
}

// Decodes into an existing object, so any field the input does not set keeps its earlier value.
TEST(JsonDecodeTest, NullOrMissingLeavesFieldAsItWas) {
  Outer out;
  out.text = "keep";
  out.big = 5;
  out.maybe = std::vector<std::string>{"x"};
  ASSERT_TRUE(json::Decode(R"({"text":null,"maybe":null,"list":null})", out).ok());
  EXPECT_EQ(out.text, "keep");
  // "big" is absent from the input, so it keeps 5.
  EXPECT_EQ(out.big, 5);
  EXPECT_FALSE(out.maybe.has_value());  // a null list is absent
  EXPECT_TRUE(out.list.empty());
}

TEST(JsonDecodeTest, NestedRecordsListsMapsAndRaw) {
  const auto r =
      json::Decode<Outer>(R"({"inner":{"NAME":"n1","n":-4},"items":[{"name":"a"},{"n":2}],)"
                          R"("counts":{"x":1,"y":2},"maybe":["m"],"raw":{ "b" : [1, "<"] }})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->inner, (Inner{"n1", -4}));
  EXPECT_EQ(r->items, (std::vector<Inner>{{"a", 0}, {"", 2}}));
  EXPECT_EQ(r->counts, (std::map<std::string, int64_t>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(r->maybe, std::vector<std::string>{"m"});
  // Raw is stored compacted and HTML-escaped, not as the bytes it arrived as.
  EXPECT_EQ(r->raw.text, R"({"b":[1,"\u003c"]})");
  const auto inner = json::Decode<Inner>(R"({"name":"\u00e9\ufffd"})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->name, "\xc3\xa9\xef\xbf\xbd");
}

TEST(JsonDecodeTest, InvalidUtf8InsideStringsReadsAsReplacement) {
  // A bad byte inside a string is replaced with U+FFFD instead of failing the decode.
  const auto r = json::Decode<Inner>("{\"name\":\"a\xff\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "a\xef\xbf\xbd");
}

// An error inside a nested record names that record's field. A wrong list element names the outer
// field and the element's record. A wrong top-level type has no field prefix.
TEST(JsonDecodeTest, WrongTypeFailsWholeRecord) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"flag":"yes"})", "field Outer.flag: cannot read JSON string as boolean"},
      {R"({"text":1})", "field Outer.text: cannot read JSON number 1 as text"},
      {R"({"list":"a"})", "field Outer.list: cannot read JSON string as list of text"},
      {R"({"inner":{"n":"2"}})", "field Inner.n: cannot read JSON string as 32-bit integer"},
      {R"({"items":[{"n":1},3]})", "field Outer.items: cannot read JSON number 3 as Inner"},
      {R"([1])", "cannot read JSON array as Outer"},
  };
  for (const auto& c : cases) {
    const auto r = json::Decode<Outer>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// The int64 bounds themselves pass and one step past either bound fails. A fraction or exponent
// fails even when the value is whole, as 1.0 and 1e3 are. uint16 rejects -1 and 65536, and int32
// is checked at 2^31.
TEST(JsonDecodeTest, IntegersMustBeWholeAndInRange) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"big":9223372036854775807})", true},
      {R"({"big":-9223372036854775808})", true},
      {R"({"big":9223372036854775808})", false},
      {R"({"big":-9223372036854775809})", false},
      {R"({"big":100000000000000000000})", false},
      {R"({"big":1.0})", false},
      {R"({"big":1e3})", false},
      {R"({"big":true})", false},
      {R"({"small":65535})", true},
      {R"({"small":65536})", false},
      {R"({"small":-1})", false},
      {R"({"inner":{"n":-2147483648}})", true},
      {R"({"inner":{"n":2147483648}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Decode<Outer>(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonDecodeTest, MalformedTextFails) {
  // The cases are empty input, a truncated object, trailing text, single quotes and a trailing
  // comma.
  for (const std::string text : {"", "{", R"({"text":"a"} x)", "{'text':1}", R"({"text":"a",})"}) {
    EXPECT_FALSE(json::Decode<Outer>(text)) << text;
  }
  EXPECT_EQ(json::Decode<Outer>("").error().Text(), "no JSON input");
  EXPECT_TRUE(json::Decode<Outer>("null"));  // null leaves the record empty
}

// The outer object adds one level, so 9999 brackets make exactly 10000 levels, which passes. The
// million-level input fails with the depth error.
TEST(JsonDecodeTest, NestingIsBounded) {
  const auto nested = [](int depth) {
    return R"({"raw":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(json::Decode<Outer>(nested(9999)));
  auto deep = json::Decode<Outer>(nested(1000000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "JSON nested deeper than 10000 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(json::Decode<Outer>(R"({"text":")" + std::string(20000, '[') + R"(\"["})"));
}

// Strings are HTML-escaped, and 2.5 stays a fraction. Keys come out sorted because
// nlohmann::json's default object is a std::map.
TEST(JsonValueTest, FreeFormValuesKeepEscapesAndSortedKeys) {
  std::string out;
  json::AppendValue(out, nlohmann::json::parse(R"({"z":[null,true,-1,2.5],"a":"<&>"})"));
  EXPECT_EQ(out, R"({"a":"\u003c\u0026\u003e","z":[null,true,-1,2.5]})");
}

}  // namespace
}  // namespace orra::base
