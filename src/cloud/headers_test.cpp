#include "cloud/headers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orra::cloud::headers {
namespace {

TEST(HeadersTest, LettersAndNumbersOfAnyScriptAndTheHyphenAreValid) {
  struct Case {
    char32_t rune;
    bool valid;
  } cases[] = {{U'a', true},
               {U'Z', true},
               {U'7', true},
               {U'-', true},
               {U'é', true},
               {U'日', true},
               {U'٣', true},
               {U'Ⅻ', true},
               {U'½', true},
               {U'_', false},
               {U' ', false},
               {U',', false},
               {U'(', false},
               {U')', false},
               {U'\uFFFD', false},
               // One of each kind of letter and number (Lu Ll Lt Lm Lo Nd Nl No), beyond the
               // first plane too, and what looks close but is none.
               {U'\u01C5', true},
               {U'\u02B0', true},
               {U'\u05D0', true},
               {U'\u0966', true},
               {U'\U0001D49C', true},
               {U'\U0001D7D8', true},
               {U'\U00020000', true},
               {U'\U0001E030', true},  // added in Unicode 15.0
               {U'\u2460', true},
               {U'\u0301', false},
               {U'\u0903', false},
               {U'\u00B7', false},
               {U'\u0378', false},
               {U'\uE000', false},
               {U'\U0001F600', false},
               {U'\U0010FFFF', false},
               {char32_t{0xD800}, false},
               {char32_t{0x110000}, false},
               {char32_t{0}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsValid(c.rune), c.valid) << static_cast<uint32_t>(c.rune);
  }
}

}  // namespace
}  // namespace orra::cloud::headers
