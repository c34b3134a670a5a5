/*
 * Checks AesGcm against published vectors through SealWithNonce. It then checks fresh random
 * nonces, rejection of any tampered, truncated or wrongly keyed input, and refusal of bad key and
 * nonce sizes.
 */
#include "crypto/aes_gcm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/error_matchers.h"
#include "crypto/encoding.h"

namespace orra::crypto {
namespace {

using base::testing::HasErrorText;
using base::testing::IsError;

// Turns a hex field of the table into raw bytes.
std::string Hex(std::string_view hex) { return HexDecode(hex).value(); }

// A 64-byte plaintext shared by the non-empty vectors.
constexpr std::string_view kVectorPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";

// McGrew and Viega's GCM test cases without additional data, one per key length and the empty
// and all-zero corner cases.
struct Vector {
  const char* name;
  std::string_view key, nonce, plain, cipher, tag;
};
const Vector kVectors[] = {
    {"case 2 (AES-128)", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 3 (AES-128)", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     kVectorPlain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case 9 (AES-192)", "feffe9928665731c6d6a8f9467308308feffe9928665731c",
     "cafebabefacedbaddecaf888", kVectorPlain,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {"case 13 (AES-256, empty)", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 15 (AES-256)", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", kVectorPlain,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcmTest, SealsAndOpensThePublishedVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto cipher = AesGcm::New(Hex(v.key));
    ASSERT_TRUE(cipher);
    // Laid out in the sealed form: nonce, ciphertext, tag.
    const std::string sealed = Hex(v.nonce) + Hex(v.cipher) + Hex(v.tag);
    EXPECT_EQ(HexEncode(cipher->SealWithNonce(Hex(v.nonce), Hex(v.plain)).value()),
              HexEncode(sealed));
    // The opened text is compared in hex, the form the table holds.
    EXPECT_EQ(HexEncode(cipher->Open(sealed).value()), v.plain);
  }
}

TEST(AesGcmTest, SealUsesAFreshNonceEachTime) {
  auto cipher = AesGcm::New(std::string(32, 'k'));
  ASSERT_TRUE(cipher);
  auto a = cipher->Seal("same text");
  auto b = cipher->Seal("same text");
  ASSERT_TRUE(a && b);
  // A 9-byte text seals to 12 + 9 + 16 = 37 bytes.
  EXPECT_EQ(a->size(), kGcmNonceSize + 9 + kGcmTagSize);
  // The two 12-byte nonce prefixes come from separate random draws and differ.
  EXPECT_NE(a->substr(0, kGcmNonceSize), b->substr(0, kGcmNonceSize));
  EXPECT_EQ(cipher->Open(*a).value(), "same text");
  EXPECT_EQ(cipher->Open(*b).value(), "same text");
}

TEST(AesGcmTest, AnyChangedByteShortInputOrWrongKeyFailsAuthentication) {
  const Vector& v = kVectors[1];
  auto cipher = AesGcm::New(Hex(v.key));
  ASSERT_TRUE(cipher);
  const std::string sealed = Hex(v.nonce) + Hex(v.cipher) + Hex(v.tag);
  // Flipping the low bit of any of the 92 bytes (12 nonce, 64 ciphertext, 16 tag) must fail,
  // whichever part is hit.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string tampered = sealed;
    tampered[i] ^= 0x01;
    EXPECT_THAT(cipher->Open(tampered), IsError(ErrMessageAuthentication())) << "byte " << i;
  }
  // All of these sizes are below the 28-byte minimum, so they fail before any decryption.
  for (size_t size : {0, 1, 11, 12, 27}) {
    EXPECT_THAT(cipher->Open(sealed.substr(0, size)), IsError(ErrMessageAuthentication())) << size;
  }
  // 91 bytes pass the length check, but the tag is then read starting one byte early, so
  // authentication fails.
  EXPECT_THAT(cipher->Open(sealed.substr(0, sealed.size() - 1)),
              IsError(ErrMessageAuthentication()));
  // A different 16-byte key must fail the tag check on the same sealed bytes.
  auto other = AesGcm::New(std::string(16, '\x01'));
  ASSERT_TRUE(other);
  EXPECT_THAT(other->Open(sealed), IsError(ErrMessageAuthentication()));
  // The keyed state survives a refused frame.
  EXPECT_EQ(HexEncode(cipher->Open(sealed).value()), v.plain);
}

TEST(AesGcmTest, RefusesOtherKeySizesAndNonceSizes) {
  // None of these sizes is 16, 24 or 32, and the error text carries the size.
  for (size_t size : {0, 1, 15, 17, 31, 33, 64}) {
    SCOPED_TRACE(size);
    auto cipher = AesGcm::New(std::string(size, 'k'));
    EXPECT_THAT(cipher, IsError(ErrInvalidKeySize()));
    EXPECT_THAT(cipher, HasErrorText("invalid key size " + std::to_string(size)));
  }
  auto cipher = AesGcm::New(std::string(16, 'k'));
  ASSERT_TRUE(cipher);
  // Nonces of 11 and 16 bytes are refused; only 12 bytes is accepted.
  EXPECT_FALSE(cipher->SealWithNonce(std::string(11, 'n'), "x"));
  EXPECT_FALSE(cipher->SealWithNonce(std::string(16, 'n'), "x"));
}

}  // namespace
}  // namespace orra::crypto
