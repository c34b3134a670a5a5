#include "crypto/random_buffer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace orra::crypto {
namespace {

TEST(RandomBuffer, HandsOutEachByteOnceAcrossBlocks) {
  RandomBuffer buffer(48);  // four 12-byte pieces a block
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    auto piece = buffer.Take(12);
    ASSERT_TRUE(piece);
    ASSERT_EQ(piece->size(), 12u);
    EXPECT_TRUE(seen.insert(*piece).second) << "piece " << i << " was handed out before";
  }
  // Pieces that do not divide the block, and one larger than a block.
  for (size_t n : {size_t{5}, size_t{47}, size_t{48}, size_t{100}}) {
    auto piece = buffer.Take(n);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->size(), n);
    EXPECT_TRUE(seen.insert(*piece).second);
  }
}

// A forked child that went on from the copied block would send its parent's next nonce under
// the same key.
TEST(RandomBuffer, AForkedChildDrawsBytesOfItsOwn) {
  RandomBuffer buffer;
  ASSERT_TRUE(buffer.Take(12));  // the block is drawn
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto piece = buffer.Take(12);
    const bool sent = piece && ::write(fds[1], piece->data(), piece->size()) == 12;
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string fromChild(12, '\0');
  const ssize_t got = ::read(fds[0], fromChild.data(), fromChild.size());
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 12);
  EXPECT_NE(buffer.Take(12).value(), fromChild);
}

}  // namespace
}  // namespace orra::crypto
