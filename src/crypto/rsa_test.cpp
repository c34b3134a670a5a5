/*
 * Tests the RSA helpers against fixed data. A 2048-bit key's SHA-256 signature of kMessage must
 * equal one made by the OpenSSL command line. Verification must refuse each kind of alteration. A
 * freshly generated key must work after a round trip through its kept PKCS #1 DER and PEM forms,
 * and malformed DER must give the expected parse errors. FixedKey parses the Base64 private key
 * for the tests that sign, and verification takes the public key as PEM text.
 */
#include "crypto/rsa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/error_matchers.h"
#include "crypto/encoding.h"
#include "crypto/secure_memory.h"

namespace orra::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixed 2048-bit key made with `openssl genrsa -traditional`, as Base64 of its PKCS #1 DER.
constexpr std::string_view kPrivateKey =
    "MIIEsnZVFUGYIYRCe60bXE3Akt0GHJDKpt2TfO9tult09tUPiiqxB6eqN6hG9GItC0Dazt5ifYBKtpltlc+pKK65"
    "aZwWfZj/N3au84TS9FwSLVS5GZ7APTU9mEWfIexhdQzRX93ib/68nOcKKkKxVsc6z0kzucjzaAQqt00v9eyGYtbS"
    "gWNvoNkZMKtYu6iC3dv1soQaDUg1MVBOT0IH+QTiGwsNqgJXUrgtmROpxlD+hKgh3JqjYoxGlJv+63Gv8GomCfX1"
    "0x/r6cBJ9f+IAs09lMmPDQR4xnc8x+TGFG4AtEsx/oTW4K2/K+JL/nmikXAPFy9a7dObUHSh7FP3V0LpKjCLTDMN"
    "TlhkfQIDAQABAoIBAAR4ml+uaczPIs3x+3TY+lNsdXbTV/vfx6Vu+oMgDWN7vgNIaiOu3aBNlswaObBiR9nllgD6"
    "mkgzhnh0lV/HyQ/eDHFD+E03sl8XSV/U1ls72AtEuK+e+Nv0K8dvJZh6++zKvgz6uC4qRl9sh4Pv9D+rQM+/r3Vb"
    "N+EyGColgzBpQHm4dCzQhI38JwXutX3aCLbmQwutWkz0brxVwAnmZhxNMdvewiaDq4s37lCkTUP0lm5vUX3mnKK4"
    "B7s7Rv7qHqNmSGlAnkhZXpoD1FKsBti0qs1xIxK7THYcXkfN2jGxZJ4pzXHNuNJ1I6f/4NncfIXXb/wRS+HmWzGO"
    "IlZ2Oo8CgYEAuHeENNW+lByNwHJQx0G1XnLYt5l+Zcb6XnRlDz38xUQwjijFJNrTPVvEVRjS5mGHywDtoaznwQjT"
    "3tSptUWzjG8w02bver/VyFC3klBgHzE8x5l+73mza6UJQIWAIr0bAnNMS1OrwQm/tUBRAc+f6cigkG1SPThpoOVj"
    "3Dz2pq8CgYEAtuptl18IF+OH9SU8eKNVeVvn0FAgQNYtn3rNd7eQFyCEDSgPPDhymr4enegU7no4htxS0WGSL2vN"
    "MNqInIcEtkn/YO2ok5DrOPC4pImCs/Lyvs7soNF0nMCGMZkr9fUcgG0ERup+USQRWDQZPALpq8Lm1kOrAtKQEuMs"
    "UqR/spMCgYEApNFEsuB302Zf0R9SxXYUUztSH1lp8g4DDfn5gdDk1GzE5X/QBcnvC9e+aDox1d42sk82A0q2F2eH"
    "xoVEzM5mSofenERQnOBiZwSXwIdIGxanM8AWBmo6wWdICPo/LsrAI0RZWsR7pZLMU2oP9wpH216C+Ah1fnW1Cylq"
    "PBHMX8kCgYAlB1IGKavGwj3cp5wVQ+NivPMxnXbaCUGVHlQH3zYhKGjzDOAAreCtaL1j8/6AxGc7DdEKJ/li9izE"
    "rginv0F58YLsSVAuB1FG5pxKWrgF27G+ZL9MUvqLXQINeleG5AbQDMGn5YKKxIVqWKmfF2vcZIk8aNhuqteVqz1m"
    "wXxEVwKBgGYF4KTOLNoYL2WT9UaJ3f73cgOcJxRw7tnl+5xJreF4dMobPKO5zttOHwHzcjEExpb3ayxeKNxvJvWf"
    "lDIrhU6HncsWQ63JBqnl8CcU7ZMWSj7dpg0INhO8aoq/L8JjONP2jt611wZkComgqKU3mQG5FIDaYXLoJj9ZlywM"
    "BwqO";
// The public half of kPrivateKey in PEM form; the first test relies on it verifying signatures
// made with that key.
constexpr std::string_view kPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAg83kNF6Ehq5VJPVHlc3Q\n"
    "aX3xcms42iVKxtxuZ0dbW3bV4HWeK9Wyyp0nhNRQhbmrdg+cWB88aZwWfZj/N3au\n"
    "84TS9FwSLVS5GZ7APTU9mEWfIexhdQzRX93ib/68nOcKKkKxVsc6z0kzucjzaAQq\n"
    "t00v9eyGYtbSgWNvoNkZMKtYu6iC3dv1soQaDUg1MVBOT0IH+QTiGwsNqgJXUrgt\n"
    "mROpxlD+hKgh3JqjYoxGlJv+63Gv8GomCfX10x/r6cBJ9f+IAs09lMmPDQR4xnc8\n"
    "x+TGFG4AtEsx/oTW4K2/K+JL/nmikXAPFy9a7dObUHSh7FP3V0LpKjCLTDMNTlhk\n"
    "fQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
// The two trailing spaces are part of the signed bytes; the second test drops one of them to get
// data that must fail.
constexpr std::string_view kMessage = "GET /ws/v1/websocket  ";
// `openssl dgst -sha256 -sign key.pem` of kMessage, Base64.
constexpr std::string_view kSignature =
    "J7Z7Q5cgaghzdpvqna+Px5t4u9i+9fV5N7PO42jOgqZ2bxQuD0HjSxBwvgjHLQFoPdTHyC1UvkE2UFVT7wzLnZqY"
    "/awKf0rHxcUw0rv893B8VuL9nyFqzAYyGL6YAz/9cnxtWn5tAr/Nl/zUVNdrdS1A23rts5DWRrMInBQ6xl5MT8yZ"
    "RRr899vWsrPCtAKKjE4PCCkLhQbNNa4Itp0N2hzCV6ELoXqKJM7znPSVnE08T5/gQX5wGvA92OxMmlTiB8+JcVQh"
    "Er5lNjSiFblRfVSTzVHR2M4LKpx4J4Qn8YhghNfN4JCOOFJL+RAWsi1sBW+qrblwCUB387/objXuZw==";

// Parses the fixed key anew for each caller; tests hand its get() pointer to RsaSignSha256 while
// the returned Pkey stays in scope.
Pkey FixedKey() {
  return std::move(ParsePkcs1PrivateKey(Base64Decode(kPrivateKey).value()).value());
}

TEST(RsaTest, SignatureMatchesTheOpensslCommandLine) {
  const Pkey key = FixedKey();
  // Comparing with a signature made elsewhere works only because signing this key and message
  // gives the same bytes each time.
  auto signature = RsaSignSha256(key.get(), kMessage);
  ASSERT_TRUE(signature);
  EXPECT_EQ(Base64Encode(*signature), kSignature);
  EXPECT_TRUE(RsaVerifySha256(kPublicKeyPem, kMessage, *signature));
}

TEST(RsaTest, VerifyRefusesAlteredDataSignatureOrKey) {
  const std::string signature = Base64Decode(kSignature).value();
  std::string flipped = signature;
  // Flips the lowest bit of byte 100, keeping the length, so only the content check can reject it.
  flipped[100] ^= 0x01;
  // A second key of another size, 1024 bits, whose public key must not accept this key's
  // signature.
  auto other = GenerateRsaKey(1024);
  ASSERT_TRUE(other);
  EXPECT_FALSE(RsaVerifySha256(kPublicKeyPem, "GET /ws/v1/websocket ", signature));
  EXPECT_FALSE(RsaVerifySha256(kPublicKeyPem, kMessage, flipped));
  // Dropping the first byte leaves 255 bytes, one short of the 256 a 2048-bit key's signature has.
  EXPECT_FALSE(RsaVerifySha256(kPublicKeyPem, kMessage, signature.substr(1)));
  EXPECT_FALSE(RsaVerifySha256(other->public_pem, kMessage, signature));
  // Key text that cannot be parsed yields false here rather than an error.
  EXPECT_FALSE(RsaVerifySha256("not a key", kMessage, signature));
}

TEST(RsaTest, GeneratedKeysSignAndVerifyInTheirKeptForms) {
  auto pair = GenerateRsaKey(2048);
  ASSERT_TRUE(pair);
  EXPECT_THAT(pair->public_pem, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  auto key = ParsePkcs1PrivateKey(pair->private_pkcs1_der);
  ASSERT_TRUE(key);
  auto signature = RsaSignSha256(key->get(), "data");
  ASSERT_TRUE(signature);
  // 256 bytes is the 2048 bits requested for the key.
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(RsaVerifySha256(pair->public_pem, "data", *signature));
  // Overwrites the private DER in place before the pair goes out of scope.
  Wipe(pair->private_pkcs1_der);
}

TEST(RsaTest, ParseRefusesWhatIsNotOnePkcs1Key) {
  const std::string der = Base64Decode(kPrivateKey).value();
  // One extra NUL after a complete key is reported as trailing data, not as an unparsable key.
  EXPECT_THAT(ParsePkcs1PrivateKey(der + std::string(1, '\0')),
              base::testing::HasErrorText("trailing data after the private key"));
  // An empty string, text that is not DER and the key cut to its first 100 bytes all give the same
  // generic error prefix.
  for (const std::string& bad : {std::string(), std::string("not a key"), der.substr(0, 100)}) {
    auto key = ParsePkcs1PrivateKey(bad);
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().Text(), StartsWith("not a PKCS #1 RSA private key"));
  }
}

}  // namespace
}  // namespace orra::crypto
