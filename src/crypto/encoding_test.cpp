/*
 * Tests the Base64 and hex codecs against known pairs in both directions. It checks that the
 * Base64 writer stays inside the size it reports, and pins the exact error text and byte offset
 * for each kind of malformed input.
 */
#include "crypto/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/error_matchers.h"

namespace orra::crypto {
namespace {

using base::testing::HasErrorText;

// RFC 4648 section 10.
TEST(Base64Test, EncodesAndDecodesThePublishedVectors) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    // The size formula must match the real output, padding included, for every remainder modulo
    // three.
    EXPECT_EQ(Base64EncodedSize(c.bytes.size()), c.text.size());
    EXPECT_EQ(Base64Decode(c.text).value(), c.bytes);
  }
  // High bytes and a NUL exercise the unsigned conversion, and five bytes leave a final group with
  // one pad character.
  const std::string binary("\xff\x00\xfe\x01\x80", 5);
  EXPECT_EQ(Base64Encode(binary), "/wD+AYA=");
  EXPECT_EQ(Base64Decode("/wD+AYA=").value(), binary);
}

// Secrets are encoded into protected pages sized exactly: not one byte more may be written.
TEST(Base64Test, EncodeToWritesExactlyTheEncodedSize) {
  for (size_t n = 0; n < 7; ++n) {
    SCOPED_TRACE(n);
    // Four '#' sentinels follow the exact size; if any is overwritten, the writer ran past its
    // bound. Lengths 0 to 6 cover every remainder twice.
    std::string out(Base64EncodedSize(n) + 4, '#');
    Base64EncodeTo(std::string(n, 'x'), out.data());
    EXPECT_EQ(out.substr(Base64EncodedSize(n)), "####");
    EXPECT_EQ(out.substr(0, Base64EncodedSize(n)), Base64Encode(std::string(n, 'x')));
  }
}

TEST(Base64Test, RefusesMalformedTextAtTheOffendingByte) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"Zm9vYg", "illegal base64 data at input byte 6"},    // no padding
      {"Zm9v!g==", "illegal base64 data at input byte 4"},  // not in the alphabet
      {"Zg=a", "illegal base64 data at input byte 2"},      // data after padding
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding before the end
      {"Zm9vYg==Zg==", "illegal base64 data at input byte 6"},
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"Zm9vYmFy-_==", "illegal base64 data at input byte 8"},  // URL alphabet
  };
  // Offsets follow the decoder's walk: a missing group is reported at the end of the input, a bad
  // character at its own index, and '=' outside the last group as an ordinary bad character.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(Base64Decode(c.text), HasErrorText(c.error));
  }
}

// RFC 4648 section 10 (base16), written lowercase here; either case reads back.
TEST(HexTest, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode("foobar"), "666f6f626172");
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x0a", 3)), "00ff0a");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("666F6F626172").value(), "foobar");
  EXPECT_EQ(HexDecode("00fF0a").value(), std::string("\x00\xff\x0a", 3));
  EXPECT_EQ(HexDecode("").value(), "");
  // The odd length is caught before any digit is examined.
  EXPECT_THAT(HexDecode("abc"), HasErrorText("odd length hexadecimal text (3 digits)"));
  EXPECT_THAT(HexDecode("0g"), HasErrorText("invalid hexadecimal digit at input byte 1"));
  // A leading space fails at byte 0, since no white space is skipped.
  EXPECT_THAT(HexDecode(" 0"), HasErrorText("invalid hexadecimal digit at input byte 0"));
}

}  // namespace
}  // namespace orra::crypto
