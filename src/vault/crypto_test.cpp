/*
 * Checks Encrypt and Decrypt end to end: random nonces and round trips, the standard GCM test
 * vector, and key lengths that are accepted or refused. It also checks that changed bytes, a wrong
 * key or too-short sealed input make Decrypt fail with the documented messages.
 */
#include "vault/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/testing/error_matchers.h"
#include "crypto/encoding.h"

namespace orra::vault {
namespace {

using ::testing::StartsWith;

std::string fromHex(std::string_view hex) { return crypto::HexDecode(hex).value(); }

TEST(CryptoTest, SealingUsesAFreshNonceAndOpensToThePlaintext) {
  const std::string key(32, 'k');
  const std::string plain = "the private key text";
  auto a = Encrypt(plain, key);
  auto b = Encrypt(plain, key);
  ASSERT_TRUE(a && b);
  // The 20-byte plaintext gives 12 + 20 + 16 = 48 sealed bytes.
  EXPECT_EQ(a->size(), kNonceSize + plain.size() + kTagSize);
  // The same plaintext and key seal differently because each call draws a new random nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*Decrypt(*a, key), plain);
  EXPECT_EQ(*Decrypt(*b, key), plain);
  auto empty = Encrypt("", key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*Decrypt(*empty, key), "");
}

// Test case 2 of the published GCM test vectors: what any other AES-GCM implementation (the
// cloud's) produces must open here.
TEST(CryptoTest, OpensTheStandardGcmTestVector) {
  const std::string key(16, '\0');
  // Laid out as the header's sealed form: a 12-byte all-zero nonce, the 16-byte ciphertext, then
  // the 16-byte tag.
  const std::string sealed = std::string(12, '\0') + fromHex("0388dace60b6a392f328c2b971b2fe78") +
                             fromHex("ab6e47d42cec13bdf53a67b21257bddf");
  auto plain = Decrypt(sealed, key);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, std::string(16, '\0'));
}

TEST(CryptoTest, KeyLengthSelectsTheCipherOrIsRefused) {
  for (size_t size : {16, 24, 32}) {
    SCOPED_TRACE(size);
    const std::string key(size, '\x5a');
    auto sealed = Encrypt("x", key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*Decrypt(*sealed, key), "x");
  }
  // Sealed once with a valid key, so each failing Decrypt below fails because of its key and not
  // its input.
  auto sealed = Encrypt("x", std::string(16, 'a'));
  for (size_t size : {0, 15, 17, 33}) {
    SCOPED_TRACE(size);
    const std::string key(size, 'a');
    auto enc = Encrypt("x", key);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().Text(),
              "Failed to new cipher (invalid key size " + std::to_string(size) + ")");
    EXPECT_THAT(enc, base::testing::IsError(crypto::ErrInvalidKeySize()));
    auto dec = Decrypt(*sealed, key);
    ASSERT_FALSE(dec);
    EXPECT_THAT(dec.error().Text(), StartsWith("Failed to new cipher ("));
  }
}

TEST(CryptoTest, AnyChangedByteFailsAuthentication) {
  const std::string key(24, 'q');
  auto sealed = Encrypt("sealed secret", key);
  ASSERT_TRUE(sealed);
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string tampered = *sealed;
    // Flipping the low bit of each byte in turn covers the nonce, the ciphertext and the tag
    // alike.
    tampered[i] ^= 0x01;
    auto plain = Decrypt(tampered, key);
    ASSERT_FALSE(plain) << "byte " << i;
    EXPECT_EQ(plain.error().Text(), "Failed to decrypt (message authentication failed)");
    EXPECT_THAT(plain, base::testing::IsError(crypto::ErrMessageAuthentication()));
  }
  auto wrong_key = Decrypt(*sealed, std::string(24, 'Q'));
  ASSERT_FALSE(wrong_key);
  EXPECT_THAT(wrong_key.error().Text(), StartsWith("Failed to decrypt ("));
}

TEST(CryptoTest, ShortSealedInputFailsCleanly) {
  const std::string key(16, 'k');
  // Every size here is below 12 + 16 = 28 bytes. Size 12 holds a whole nonce but no tag, and 27 is
  // one byte short of an empty message's sealed form.
  for (size_t size : {0, 1, 11, 12, 27}) {
    SCOPED_TRACE(size);
    auto plain = Decrypt(std::string(size, '\x01'), key);
    ASSERT_FALSE(plain);
    EXPECT_THAT(plain.error().Text(), StartsWith("Failed to decrypt ("));
  }
}

}  // namespace
}  // namespace orra::vault
