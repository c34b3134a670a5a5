/*
 * Tests the request-signing helpers: the default and header-listed sign strings, which characters
 * split the sign-header list, and RSA-SHA256 signing checked against a freshly generated key pair.
 * Each case builds a request with NewRequest, may attach a body, and compares GetSignString's text
 * or error with the expected value; the signing test verifies its signature with the matching
 * public key.
 */
#include "cloud/signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/testing/test_keys.h"
#include "crypto/encoding.h"
#include "crypto/rsa.h"

namespace orra::cloud {
namespace {

using ::testing::StartsWith;

// Fails the current test when the method or URL is rejected, but still returns an empty request,
// so the caller's remaining expectations run instead of crashing.
HttpRequest Request(std::string_view method, std::string_view url) {
  auto request = NewRequest(method, url);
  EXPECT_TRUE(request) << request.error().Text();
  return request ? std::move(*request) : HttpRequest{};
}

// A body whose read always fails, used to show that GetSignString passes a body error through
// unchanged.
class FailingBody : public RequestBody {
 public:
  base::Result<std::string> ReadAll() override {
    return base::Fail(base::Error::New("body broke"));
  }
};

TEST(SignStringTest, DefaultFormIsMethodPathQueryBody) {
  struct Case {
    std::string method, url, body, want;
  } cases[] = {
      {"GET", "wss://cloud.example:8443/ws/v1/websocket", "", "GET /ws/v1/websocket  "},
      {"GET", "wss://cloud.example/ws/v1/websocket", "", "GET /ws/v1/websocket  "},
      // The path is decoded, the query stays raw.
      {"POST", "https://h/a%20b/c?x=1&y=%41", "hello", "POST /a b/c x=1&y=%41 hello"},
  };
  for (const Case& c : cases) {
    HttpRequest request = Request(c.method, c.url);
    if (!c.body.empty()) request.body = NewStringBody(c.body);
    EXPECT_EQ(GetSignString(request, GetSignFieldValueDefault).value(), c.want) << c.url;
  }
  HttpRequest agent = Request("GET", "wss://x/ws/v1/websocket");
  // Length traced: "GET" (3) + space + "/ws/v1/websocket" (16) + space + empty query + space +
  // empty body = 22.
  EXPECT_EQ(GetSignString(agent, GetSignFieldValueDefault)->size(), 22u);
}

TEST(SignStringTest, SignHeadersListPicksFieldsAndHeaders) {
  HttpRequest request = Request("PUT", "https://h:444/p%2Fq/r?z=1");
  request.header.Set("X-Custom", "custom value");
  // Entries are split by the double space, the comma and the semicolon. The header name matches in
  // any letter case. Unlike the default form, (path) yields the raw path together with its query.
  request.header.Set("X-Orra-Sign-Headers", "(method) (path)  x-CUSTOM,(host);(body)");
  request.body = NewStringBody("payload");
  EXPECT_EQ(GetSignString(request, GetSignFieldValueDefault).value(),
            "PUT /p%2Fq/r?z=1 custom value h:444 payload");
  // The body can still be sent after signing.
  EXPECT_EQ(getBody(request).value(), "payload");
  // An absent header contributes an empty value.
  request.header.Set("X-Orra-Sign-Headers", "(method) x-missing (method)");
  // The missing header leaves an empty entry between two single spaces, hence the double space.
  EXPECT_EQ(GetSignString(request, GetSignFieldValueDefault).value(), "PUT  PUT");
}

TEST(SignStringTest, UnicodeLettersAndNumbersFormNamesOtherRunesSeparate) {
  HttpRequest request = Request("GET", "https://h/");
  request.header.Set("Naïve-Ⅻ", "roman");  // not a token: kept and matched as written
  // The invalid byte and the "_" both split entries, so the list reads as the header name, then
  // (method), then (path).
  request.header.Set("X-Orra-Sign-Headers", "Naïve-Ⅻ\xff(method)_(path)");
  EXPECT_EQ(GetSignString(request, GetSignFieldValueDefault).value(), "roman GET /");
}

TEST(SignStringTest, Failures) {
  HttpRequest request = Request("GET", "https://h/");
  // A list made only of separators leaves no field; this is an error, not a fall back to the
  // default form.
  request.header.Set("X-Orra-Sign-Headers", ",;");
  EXPECT_EQ(GetSignString(request, GetSignFieldValueDefault).error().Text(),
            "No available field in X-Orra-Sign-Headers: ,;");
  request.header.Set("X-Orra-Sign-Headers", "(method) (bogus)");
  EXPECT_EQ(GetSignString(request, GetSignFieldValueDefault).error().Text(), "Bad field (bogus)");

  HttpRequest broken = Request("POST", "https://h/");
  broken.body = std::make_shared<FailingBody>();
  EXPECT_EQ(GetSignString(broken, GetSignFieldValueDefault).error().Text(), "body broke");
}

TEST(SignStringTest, BracketsAndValidHeaderCharactersDoNotSeparate) {
  for (char32_t r : {U'(', U')', U'a', U'-', U'\u65e5', U'\u216b'}) {
    EXPECT_FALSE(isInvalidSignHeaderRune(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'_', U' ', U',', U';', U'\uFFFD'}) {
    EXPECT_TRUE(isInvalidSignHeaderRune(r)) << static_cast<uint32_t>(r);
  }
}

TEST(RsaSignTest, SignsWithPkcs1KeyAndReportsBadKeys) {
  const testing::DeviceKeyPair keys = testing::MakeDeviceKeyPair();
  auto signature = RsaSignWithSha256(keys.private_key_text, "GET /ws/v1/websocket  ");
  ASSERT_TRUE(signature);
  // A 2048-bit key gives a 256-byte signature. The second check drops one trailing space from the
  // data and must fail.
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(crypto::RsaVerifySha256(keys.public_key_pem, "GET /ws/v1/websocket  ", *signature));
  EXPECT_FALSE(crypto::RsaVerifySha256(keys.public_key_pem, "GET /ws/v1/websocket ", *signature));

  // Two distinct failures: text that is not Base64, and Base64 that decodes to something that is
  // not a PKCS #1 key.
  EXPECT_THAT(RsaSignWithSha256("not base64!", "x").error().Text(),
              StartsWith("private key decode error: illegal base64 data"));
  EXPECT_THAT(RsaSignWithSha256(crypto::Base64Encode("not a key"), "x").error().Text(),
              StartsWith("ParsePKCS1PrivateKey err: "));
}

}  // namespace
}  // namespace orra::cloud
