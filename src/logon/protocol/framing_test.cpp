/*
 * Tests FrameScanner over streams cut into pieces of every shape. The cases cover one piece per
 * frame, one byte per read, a delimiter split across reads, a last message without a delimiter,
 * the 65536-byte limit and a failing read.
 */
#include "logon/protocol/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace orra::logon {
namespace {

const std::string D(kDelimiter);

// Runs the scanner over a stream delivered in the given pieces and collects every message.
struct Scan {
  std::vector<std::string> messages;
  std::string error;
};

Scan ScanPieces(const std::vector<std::string>& pieces) {
  FrameScanner scanner{std::string(kDelimiter)};
  size_t piece = 0;
  size_t offset = 0;
  // Each call hands out at most the rest of one piece, cut to the buffer size, so a piece larger
  // than the free space is delivered over several calls. Returning 0 after the last piece marks
  // the end of the stream.
  auto read = [&](std::span<char> buf) -> base::Result<size_t> {
    if (piece == pieces.size()) return size_t{0};
    const std::string& p = pieces[piece];
    const size_t n = std::min(buf.size(), p.size() - offset);
    std::memcpy(buf.data(), p.data() + offset, n);
    offset += n;
    if (offset == p.size()) {
      ++piece;
      offset = 0;
    }
    return n;
  };
  Scan out;
  while (true) {
    auto m = scanner.Next(read);
    if (!m) {
      out.error = m.error().Text();
      return out;
    }
    // A nullopt message means the stream ended with nothing left, so the collection stops without
    // an error.
    if (!*m) return out;
    out.messages.push_back(**m);
  }
}

std::vector<std::string> Bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(FrameScanner, SplitsTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  // Two 10000-byte messages exceed the 4096-byte first buffer, so this case exercises growth,
  // compaction and reads split inside a piece.
  const std::string big(10000, 'b');
  const std::vector<Case> cases = {
      {"two frames in one write", {"one" + D + "two" + D}, {"one", "two"}},
      {"one frame over many writes", Bytewise("{\"action\":\"x\"}" + D), {"{\"action\":\"x\"}"}},
      {"delimiter split across writes", {"abc^^25", "52*18", "14^^def" + D}, {"abc", "def"}},
      {"last frame without delimiter", {"one" + D + "last"}, {"one", "last"}},
      {"two delimiters in a row", {"a" + D + D + "b" + D}, {"a", "", "b"}},
      {"empty stream", {}, {}},
      {"message holds part of a delimiter", {"x^^2552*18" + D}, {"x^^2552*18"}},
      {"the first occurrence counts", {"^^2552*1814^" + D}, {"", "^2552*1814^^"}},
      {"frames beyond the first buffer", {big + D + big + D}, {big, big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scan got = ScanPieces(c.pieces);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.messages, c.want);
  }
}

TEST(FrameScanner, LimitsAFrameTo65536Bytes) {
  // With its delimiter this message fills exactly the 65536-byte buffer, and the delimiter is
  // found in the last 13 bytes.
  const std::string fits(kMaxFrameBuffer - kDelimiter.size(), 'x');  // 65,523 bytes
  Scan ok = ScanPieces({fits + D + "next" + D});
  EXPECT_EQ(ok.error, "");
  ASSERT_EQ(ok.messages.size(), 2u);
  EXPECT_EQ(ok.messages[0].size(), 65523u);

  // One byte more leaves a full 65536-byte buffer whose last 12 bytes are only part of the
  // delimiter, so Next fails before any message is returned.
  Scan tooLong = ScanPieces({fits + "x" + D});
  EXPECT_EQ(tooLong.error, "a message longer than 65523 bytes");
  EXPECT_TRUE(tooLong.messages.empty());

  // A long last frame is still bounded by the buffer, not only by its delimiter.
  Scan unbounded = ScanPieces({std::string(200000, 'y')});
  EXPECT_EQ(unbounded.error, "a message longer than 65523 bytes");
}

TEST(FrameScanner, ReportsTheReadError) {
  FrameScanner scanner{std::string(kDelimiter)};
  // The read error is returned unchanged, with no wrapping text added.
  auto m = scanner.Next(
      [](std::span<char>) -> base::Result<size_t> { return base::Fail(base::Error::New("boom")); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "boom");
}

}  // namespace
}  // namespace orra::logon
