/*
 * Tests the encryption stage on its own (round trips, tampering, short frames and key size), then
 * a ChannelPipe over an in-memory Loopback to show how stacked stages nest on the wire.
 */
#include "logon/crypto.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/testing/error_matchers.h"
#include "logon/channel.h"

namespace orra::logon {
namespace {

using ::orra::base::testing::IsOk;

const std::string kKey(32, '\x11');

std::unique_ptr<EncryptedChannel> Stage(const std::string& key = kKey) {
  auto stage = NewEncryptedChannel(key);
  EXPECT_TRUE(stage);
  return std::move(*stage);
}

TEST(EncryptedChannel, RoundTripsWithFreshNonces) {
  auto stage = Stage();
  // The empty message, a short request and a 65495-byte one each round trip, and every frame is
  // exactly 28 bytes longer than its plaintext.
  for (const std::string& plain :
       {std::string(), std::string("{\"action\":\"x\"}"), std::string(65495, 'p')}) {
    auto frame = stage->Write(plain);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), plain.size() + kNonceSize + kTagSize);
    // A second instance with the same key opens the frame, so reading depends on no state kept by
    // the writer.
    auto back = Stage()->Read(*frame);  // another instance with the same key
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
  // Two writes of the same text start with different nonces.
  EXPECT_NE(stage->Write("same")->substr(0, kNonceSize),
            stage->Write("same")->substr(0, kNonceSize));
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
  // Flipping one bit anywhere, cutting bytes off, or sending plain text must all fail with the one
  // authentication error.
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
  // A key that differs in every byte opens nothing.
  EXPECT_FALSE(Stage(std::string(32, '\x12'))->Read(frame));
}

TEST(EncryptedChannel, NeedsA32ByteKey) {
  auto stage = NewEncryptedChannel(std::string(16, 'k'));
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().Text(), "crypto/aes: invalid key size 16");
}

// An in-memory base channel: what is written can be read back.
class Loopback : public IChannel {
 public:
  base::Result<std::optional<std::string>> Read() override {
    // An empty queue reads as a closed stream, not as an error.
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
  // outerKey is added first, so it wraps the message last on write and opens it first on read.
  pipe.AddPipe(Stage(outerKey));
  pipe.AddPipe(Stage(innerKey));
  ASSERT_THAT(pipe.Write("hello"), IsOk());

  // On the wire the outer key is the one that opens the frame first.
  const std::string frame = wire.q_.front();
  auto inner = Stage(outerKey)->Read(frame);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*Stage(innerKey)->Read(*inner), "hello");
  // The inner key alone cannot open the outer frame.
  EXPECT_FALSE(Stage(innerKey)->Read(frame));

  auto back = pipe.Read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "hello");
  auto closed = pipe.Read();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);

  // A frame that no stage can open makes the whole pipe read fail.
  wire.q_.push_back("not encrypted");
  EXPECT_FALSE(pipe.Read());
}

}  // namespace
}  // namespace orra::logon
