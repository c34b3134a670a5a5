#include "cloud/headers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orra::cloud::headers {
namespace {

TEST(HeadersTest, LettersAndNumbersOfAnyScriptAndTheHyphenAreValid) {
  struct Case {
    char32_t rune;
    bool valid;
  } cases[] = {{U'a', true},  {U'Z', true},  {U'7', true},  {U'-', true},  {U'é', true},
               {U'日', true}, {U'٣', true},  {U'Ⅻ', true},  {U'½', true},  {U'_', false},
               {U' ', false}, {U',', false}, {U'(', false}, {U')', false}, {U'\uFFFD', false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsValid(c.rune), c.valid) << static_cast<uint32_t>(c.rune);
  }
}

}  // namespace
}  // namespace orra::cloud::headers
