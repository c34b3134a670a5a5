#include "crypto/digest.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/fnv.h"

namespace orra::crypto {
namespace {

constexpr std::string_view kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// FIPS 180-2 examples and the RFC 1321 test suite.
TEST(DigestTest, PublishedVectors) {
  using Digest = base::Result<std::string> (*)(std::string_view);
  struct Case {
    const char* name;
    Digest digest;
    std::string_view input, hex;
  } cases[] = {
      {"sha256", Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", Sha256, kTwoBlocks,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha1", Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1", Sha1, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"md5", Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", Md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"md5", Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"md5", Md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of \"" + std::string(c.input) + "\"");
    auto digest = c.digest(c.input);
    ASSERT_TRUE(digest);
    EXPECT_EQ(HexEncode(*digest), c.hex);
  }
}

TEST(DigestTest, HasherOverPiecesEqualsTheWholeInput) {
  Sha256Hasher hasher;
  for (size_t at = 0; at < kTwoBlocks.size(); at += 5) {
    ASSERT_TRUE(hasher.Write(kTwoBlocks.substr(at, 5)).ok());
  }
  ASSERT_TRUE(hasher.Write("").ok());
  EXPECT_EQ(HexEncode(hasher.Sum().value()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Computed independently (python3 big integers: h = offset basis; for each byte h = h * prime
// mod 2^128, then h ^= byte). The empty input gives the offset basis itself; FNV-1a would give
// d228cb696f1a8caf78912b704e4a8964 for "a", so the order of multiply and xor is checked too.
TEST(Fnv1Test, KnownAnswers) {
  struct Case {
    std::string_view input, hex;
  } cases[] = {
      {"", "6c62272e07bb014262b821756295c58d"},
      {"a", "d228cb69101a8caf78912b704e4a141e"},
      {"foobar", "7896bfea9c3c64bf6dc58353d2c293aa"},
      {"prefix--4c4c4544-0042-3510-8052-b4c04f4e4b32", "53e0f57a2a39c317f7329f03adee726d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(HexEncode(Fnv1_128(c.input)), c.hex);
  }
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  EXPECT_EQ(HexEncode(Fnv1_128(all_bytes)), "3c8569f963881e47b28f388c0bcff18d");
}

}  // namespace
}  // namespace orra::crypto
