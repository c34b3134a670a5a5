/*
 * Checks ForEachColonRecord against a table of small cases, then against a plain find-based split
 * while padding slides the records across every position of the 16-byte blocks.
 */
#include "platform/colon_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orra::platform {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Copies each record's fields into strings before the callback returns, because the next record
// reuses the same field array.
template <size_t N>
Records Split(std::string_view text) {
  Records out;
  ForEachColonRecord<N>(text, [&](const std::string_view* fields, size_t count) {
    out.emplace_back(fields, fields + count);
  });
  return out;
}

TEST(ColonRecordsTest, SplitsLinesIntoFields) {
  const struct {
    const char* name;
    std::string text;
    Records want;
  } cases[] = {
      {"empty text", "", {}},
      {"one record", "a:b:c\n", {{"a", "b", "c"}}},
      {"no newline at the end", "a:b\nc:d", {{"a", "b"}, {"c", "d"}}},
      {"empty fields", "::\n", {{"", "", ""}}},
      {"empty line", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
      {"carriage return before newline", "a:b\r\nc\r\n", {{"a", "b"}, {"c"}}},
      {"colons past the last field stay in it", "a:b:c:d:e\n", {{"a", "b", "c:d:e"}}},
      {"a record across 16-byte blocks",
       "root:x:0:0:root:/root:/bin/bash\nuser1000:x:1000:1000:User,,,:/home/user1000:/bin/sh\n",
       {{"root", "x", "0:0:root:/root:/bin/bash"},
        {"user1000", "x", "1000:1000:User,,,:/home/user1000:/bin/sh"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With N of 3, every colon past the second stays in the third field, as the passwd lines show.
    EXPECT_EQ(Split<3>(c.text), c.want);
  }
}

// Every length and position around the 16-byte blocks gives the same fields as a plain split.
TEST(ColonRecordsTest, AgreesWithAPlainSplitAtEveryOffset) {
  const std::string line = "name:x:1001:1001:Full Name,,,:/home/name:/bin/bash";
  // Pads 0 to 39 bytes so that each record, and each delimiter in it, starts at every offset
  // within a 16-byte block.
  for (size_t pad = 0; pad < 40; ++pad) {
    const std::string text = std::string(pad, 'p') + ":" + line + "\n" + line;
    Records want;
    // The reference splits each line at every colon; N of 16 exceeds the eight fields a line has
    // here, so no colon is kept inside a last field.
    for (std::string_view rest = text; !rest.empty();) {
      const size_t nl = rest.find('\n');
      std::string_view record = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::vector<std::string> fields;
      for (size_t colon; (colon = record.find(':')) != std::string_view::npos;) {
        fields.emplace_back(record.substr(0, colon));
        record.remove_prefix(colon + 1);
      }
      fields.emplace_back(record);
      want.push_back(fields);
    }
    ASSERT_EQ(Split<16>(text), want) << "pad " << pad;
  }
}

}  // namespace
}  // namespace orra::platform
