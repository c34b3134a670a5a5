/*
 * Tests the encryption stage: round trips, exact frame bytes against published GCM vectors, a
 * failing nonce source, altered and short frames, and a wrong key size. It then checks
 * ChannelPipe's stage order with two stacked stages over an in-memory Loopback channel.
 */
#include "logon/protocol/encrypted_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/testing/error_matchers.h"
#include "crypto/encoding.h"
#include "logon/protocol/channel.h"

namespace orra::logon {
namespace {

using ::orra::base::testing::IsOk;

const std::string kKey(32, '\x11');

// Turns the hex literals of the vectors into raw bytes.
std::string Hex(std::string_view hex) { return crypto::HexDecode(hex).value(); }

std::unique_ptr<EncryptedChannel> Stage(const std::string& key = kKey) {
  auto stage = NewEncryptedChannel(key);
  EXPECT_TRUE(stage);
  return std::move(*stage);
}

TEST(EncryptedChannel, RoundTripsWithFreshNonces) {
  auto stage = Stage();
  for (const std::string& plain :
       {std::string(), std::string("{\"action\":\"x\"}"), std::string(65495, 'p')}) {
    auto frame = stage->Write(plain);
    ASSERT_TRUE(frame);
    // Even the empty message yields a 28-byte frame: a 12-byte nonce plus a 16-byte tag.
    EXPECT_EQ(frame->size(), plain.size() + kNonceSize + kTagSize);
    auto back = Stage()->Read(*frame);  // another instance with the same key
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
  // Two frames of the same text start with different nonces, which shows the default source gives
  // fresh bytes each time.
  EXPECT_NE(stage->Write("same")->substr(0, kNonceSize),
            stage->Write("same")->substr(0, kNonceSize));
}

// The frame bytes are nonce || ciphertext || tag with nothing else: McGrew and Viega's AES-256
// GCM test cases 14 and 15 fed through the stage with their nonce.
TEST(EncryptedChannel, FrameIsNonceCiphertextTagOfThePublishedVectors) {
  struct Case {
    const char* name;
    std::string_view key, nonce, plain, frame;
  } cases[] = {
      {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "000000000000000000000000"
       "cea7403d4d606b6e074ec5d3baf39d18"
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "cafebabefacedbaddecaf888"
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nonce = Hex(c.nonce);
    // A source that returns the vector's nonce makes the frame deterministic, and it also checks
    // that the stage asks for exactly kNonceSize bytes.
    auto stage = NewEncryptedChannel(Hex(c.key), [&](size_t n) -> base::Result<std::string> {
      EXPECT_EQ(n, kNonceSize);
      return nonce;
    });
    ASSERT_TRUE(stage);
    auto frame = (*stage)->Write(Hex(c.plain));
    ASSERT_TRUE(frame);
    EXPECT_EQ(crypto::HexEncode(*frame), c.frame);
    // Reading the expected frame back checks decryption against the same vector.
    EXPECT_EQ(crypto::HexEncode((*stage)->Read(Hex(c.frame)).value()), c.plain);
  }
}

TEST(EncryptedChannel, AFailingNonceSourceFailsTheWrite) {
  auto stage = NewEncryptedChannel(kKey, [](size_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("no entropy"));
  });
  ASSERT_TRUE(stage);
  EXPECT_THAT((*stage)->Write("x"), base::testing::HasErrorText("no entropy"));
}

TEST(EncryptedChannel, RefusesAlteredAndShortFrames) {
  auto stage = Stage();
  const std::string frame = *stage->Write("{\"action\":\"get_random_key\"}");
  struct Case {
    const char* name;
    std::string frame;
  };
  auto flip = [&](size_t at) {
    std::string f = frame;
    f[at] ^= 0x01;
    return f;
  };
  // A single flipped bit in the nonce, ciphertext or tag, any length short of a full frame, and
  // plain JSON all fail with the same error text.
  const std::vector<Case> cases = {
      {"nonce", flip(0)},
      {"ciphertext", flip(kNonceSize + 3)},
      {"tag", flip(frame.size() - 1)},
      {"truncated", frame.substr(0, frame.size() - 1)},
      {"empty", ""},
      {"shorter than a nonce", frame.substr(0, 11)},
      {"nonce and no tag", frame.substr(0, kNonceSize)},
      {"plain json", "{\"action\":\"check_master_key\",\"data\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stage->Read(c.frame);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "cipher: message authentication failed");
  }
  // A correct frame fails too when opened under a different key.
  EXPECT_FALSE(Stage(std::string(32, '\x12'))->Read(frame));
}

TEST(EncryptedChannel, NeedsA32ByteKey) {
  auto stage = NewEncryptedChannel(std::string(16, 'k'));
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().Text(), "the channel key has 16 bytes instead of 32");
}

// An in-memory base channel: what is written can be read back.
class Loopback : public IChannel {
 public:
  base::Result<std::optional<std::string>> Read() override {
    // An empty queue reads as a closed stream, nullopt, which ChannelPipe passes through
    // unchanged.
    if (q_.empty()) return std::optional<std::string>();
    std::string m = q_.front();
    q_.pop_front();
    return std::optional<std::string>(m);
  }
  base::Error Write(std::string_view m) override {
    q_.emplace_back(m);
    return {};
  }
  std::deque<std::string> q_;
};

TEST(ChannelPipe, StagesApplyInOrderOnReadAndReverseOnWrite) {
  const std::string outerKey(32, 'o');
  const std::string innerKey(32, 'i');
  Loopback wire;
  ChannelPipe pipe(wire);
  // Added first, the outerKey stage is the outermost layer: it seals last on Write and opens first
  // on Read.
  pipe.AddPipe(Stage(outerKey));
  pipe.AddPipe(Stage(innerKey));
  ASSERT_THAT(pipe.Write("hello"), IsOk());

  // On the wire the outer key is the one that opens the frame first.
  const std::string frame = wire.q_.front();
  auto inner = Stage(outerKey)->Read(frame);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*Stage(innerKey)->Read(*inner), "hello");
  // The inner key alone cannot open the wire frame, which proves the layer order.
  EXPECT_FALSE(Stage(innerKey)->Read(frame));

  auto back = pipe.Read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "hello");
  // The queue is now empty, so the pipe reports a closed stream rather than an error.
  auto closed = pipe.Read();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);

  wire.q_.push_back("not encrypted");
  // An unencrypted frame fails the first stage, and Read returns that error.
  EXPECT_FALSE(pipe.Read());
}

}  // namespace
}  // namespace orra::logon
