#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "platform/system_paths.h"

namespace orra::core {

namespace {

constexpr std::string_view kDataFolder = "Kavolane/OrraIdentityAgent";

// Joins with "/" and resolves "." and ".." and repeated separators.
std::string CleanJoin(std::string_view root, std::string_view rel) {
  std::vector<std::string_view> parts;
  auto push = [&](std::string_view path) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find_first_of("/\\", i);
      if (j == std::string_view::npos) j = path.size();
      const std::string_view part = path.substr(i, j - i);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      i = j + 1;
    }
  };
  push(root);
  push(rel);
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

base::Result<std::string> GetDataFolder(std::string_view sub_path) {
  auto root = platform::ProgramDataFolder();
  if (!root)
    return base::Fail(
        base::Wrapf(root.error(), "unable to find program data path ({})", root.error()));
  if (root->empty()) return base::Fail(base::Error::New("unable to find program data path"));
  const std::string folder = CleanJoin(*root, kDataFolder);
  if (sub_path.empty()) return folder;
  return CleanJoin(folder, sub_path);
}

base::Result<std::string> ReadToBytes(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::string> ReadFileToBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  auto out = ReadToBytes(fd);
  ::close(fd);
  return out;
}

base::Error WriteFile(const std::string& path, std::string_view bytes, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    const base::Error cause = base::ErrnoError("open " + path, errno);
    return base::Wrapf(cause, "Failed to open file '{}' ({})", path, cause);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const base::Error cause = base::ErrnoError("write " + path, errno);
      ::close(fd);
      return base::Wrapf(cause, "Failed to write file '{}' ({})", path, cause);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const base::Error cause = base::ErrnoError("sync " + path, errno);
    ::close(fd);
    return cause;
  }
  if (::close(fd) != 0) return base::ErrnoError("close " + path, errno);
  return {};
}

base::Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (base::Error err = WriteFile(tmp, bytes, O_WRONLY | O_CREAT | O_TRUNC, mode); err.failed()) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const base::Error cause = base::ErrnoError("rename " + tmp, errno);
    ::unlink(tmp.c_str());
    return base::Wrapf(cause, "Failed to write file '{}' ({})", path, cause);
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the rename itself reaches the disk
    ::close(dir);
  }
  return {};
}

bool IsFileExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace orra::core
