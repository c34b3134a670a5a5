#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "platform/file_system.h"

namespace orra::platform {
namespace {

using namespace std::chrono_literals;
using ::orra::base::testing::IsError;
using ::orra::base::testing::IsOk;

const base::Error& busy() {
  static const base::Error err = base::Error::New("busy");
  return err;
}

// A lock taken on a kept descriptor excludes and is excluded by LockFile on the same path, and
// closing it frees byte 0 while the descriptor stays open for the next lock.
TEST(LockOpenFile, ExcludesLockFileAndReleasesWithoutClosing) {
  const base::testing::TempFolder folder("orra-lock");
  const std::string path = folder.File("accounts.lock");
  auto fd = OpenWithFlags(path, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd.has_value());

  {
    auto other = LockFile(path, 1s, busy());
    ASSERT_TRUE(other.has_value());
    auto mine = LockOpenFile(fd->get(), path, 50ms, busy());
    ASSERT_FALSE(mine.has_value());
    EXPECT_THAT(mine.error(), IsError(busy()));
  }
  for (int round = 0; round < 2; ++round) {
    auto mine = LockOpenFile(fd->get(), path, 1s, busy());
    ASSERT_TRUE(mine.has_value()) << mine.error().Text();
    auto other = LockFile(path, 50ms, busy());
    ASSERT_FALSE(other.has_value());
    EXPECT_THAT((*mine)->Close(), IsOk());
    other = LockFile(path, 1s, busy());
    EXPECT_TRUE(other.has_value());
  }
  EXPECT_NE(::fcntl(fd->get(), F_GETFD), -1);
}

}  // namespace
}  // namespace orra::platform
