/*
 * Checks PBKDF2-HMAC-SHA256 against known outputs, including lengths other than 32 and inputs with
 * NUL bytes. It also checks PasswordX against independently computed values and against each way
 * its scheme name or JSON parameters can be refused.
 */
#include "crypto/pbkdf2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/error_matchers.h"
#include "crypto/encoding.h"

namespace orra::crypto {
namespace {

using base::testing::HasErrorText;

// The RFC 6070 inputs with HMAC-SHA256 (the published SHA-256 variants; python3's
// hashlib.pbkdf2_hmac gives the same bytes).
TEST(Pbkdf2Test, PublishedSha256Vectors) {
  // Each case carries its length, so 16 checks truncation and 40 checks a second 32-byte output
  // block.
  struct Case {
    std::string_view password, salt;
    int iterations;
    size_t length;
    std::string_view hex;
  } cases[] = {
      {"password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string_view("pass\0word", 9), std::string_view("sa\0lt", 5), 4096, 16,
       "89b69d0516f829893c696226650a8687"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " " + std::to_string(c.iterations));
    // The NUL-bearing case passes only if lengths come from the string_view sizes rather than C
    // string termination.
    auto key = Pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.length);
    ASSERT_TRUE(key);
    EXPECT_EQ(HexEncode(*key), c.hex);
  }
  // Zero iterations and zero length fail in the parameter check, before OpenSSL runs.
  EXPECT_FALSE(Pbkdf2HmacSha256("p", "s", 0, 32));
  EXPECT_FALSE(Pbkdf2HmacSha256("p", "s", 1, 0));
}

// x as the directory computes it (python3: hashlib.pbkdf2_hmac("sha256", password, salt, n, 32)).
TEST(PasswordXTest, DerivesXFromTheNamedScheme) {
  // The salt is raw bytes, here decoded from hex.
  const std::string salt = HexDecode("beb25379d1a8581eb5a727673a2441ee").value();
  auto x = PasswordX("pbkdf2-sha256", R"({"iterations":1000})", "correct horse", salt);
  ASSERT_TRUE(x);
  EXPECT_EQ(HexEncode(*x), "5bc1615eb43d7de1476b1e7d3018d1db5ef6999f9ff68bc4a453e2d7c9994ccd");
  // The password's UTF-8 bytes as typed, a one-byte salt.
  x = PasswordX("pbkdf2-sha256", R"({"iterations":3})", "p\xc3\xa4ssword", "\x01");
  ASSERT_TRUE(x);
  EXPECT_EQ(HexEncode(*x), "84d160ad2ddc2765d6586e19901e5a20f25ce45be29fbdcd73e006362674a2b6");
}

// The bounds are inclusive: 10000001 is one past the ceiling and refused, as are 0 and negative
// counts.
TEST(PasswordXTest, RefusesUnknownSchemesAndBadParameters) {
  struct Case {
    std::string_view type, meta, error;
  } cases[] = {
      {"md5", R"({"iterations":1})", "unknown hash type md5"},
      {"pbkdf2-sha256", R"({"iterations":0})", "bad iteration count 0"},
      {"pbkdf2-sha256", R"({"iterations":-4})", "bad iteration count -4"},
      {"pbkdf2-sha256", R"({"iterations":10000001})", "bad iteration count 10000001"},
      {"pbkdf2-sha256", R"({})", "bad iteration count 0"},
  };
  // An empty object decodes to the default 0, so a missing count reads as "bad iteration count 0".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    EXPECT_THAT(PasswordX(c.type, c.meta, "p", "s"), HasErrorText(c.error));
  }
  // A quoted number and text that is not JSON both fail in decoding. Only the failure is asserted,
  // not its wording.
  EXPECT_FALSE(PasswordX("pbkdf2-sha256", R"({"iterations":"5"})", "p", "s"));
  EXPECT_FALSE(PasswordX("pbkdf2-sha256", "not json", "p", "s"));
}

}  // namespace
}  // namespace orra::crypto
