/*
 * Checks that AddUsersToEncryptedFile's failures keep their errno code and exact text: an ordinary
 * file is refused with EOPNOTSUPP, and a missing one fails in statx with ENOENT.
 */
#include "platform/file_encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_folder.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

// The failure's code is what callers print beside it, so it must survive in the error.
TEST(FileEncryptionTest, FailuresCarryTheirCode) {
  const base::testing::TempFolder folder("orra-efs");
  const std::string plain = folder.Write("plain.db", "x");
  const std::string missing = folder.File("missing.db");
  const struct {
    std::string path;
    int code;
    std::string text;
  } cases[] = {
      {plain, EOPNOTSUPP, "file is not encrypted by the file system: " + plain},
      {missing, ENOENT, "statx " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // Both cases must fail before the 20-byte hash is used.
    base::Error err = AddUsersToEncryptedFile(c.path, 1000, std::string(20, '\x01'));
    EXPECT_EQ(err.Code(), c.code) << c.path;
    EXPECT_EQ(err.Text(), c.text);
  }
}

}  // namespace
}  // namespace orra::platform
