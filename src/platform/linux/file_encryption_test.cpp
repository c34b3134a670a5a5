#include "platform/file_encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

// The failure's code is what callers print beside it, so it must survive in the error.
TEST(FileEncryptionTest, FailuresCarryTheirCode) {
  const fs::path folder = fs::temp_directory_path() / ("orra-efs-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string plain = (folder / "plain.db").string();
  std::ofstream(plain) << "x";
  const std::string missing = (folder / "missing.db").string();
  const struct {
    std::string path;
    int code;
    std::string text;
  } cases[] = {
      {plain, EOPNOTSUPP, "file is not encrypted by the file system: " + plain},
      {missing, ENOENT, "statx " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    base::Error err = AddUsersToEncryptedFile(c.path, 1000, std::string(20, '\x01'));
    EXPECT_EQ(err.Code(), c.code) << c.path;
    EXPECT_EQ(err.Text(), c.text);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace orra::platform
