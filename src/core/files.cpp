/*
 * Builds paths inside the agent's data folder and wraps the platform file calls with error texts
 * that name the path. GetDataFolder joins the platform's machine-wide data folder, the agent's
 * fixed folder and an optional sub-path through CleanJoin, so every caller gets one normalized
 * absolute form. Reads go straight to the platform readers. WriteFile opens, writes, syncs and
 * closes in that order, and ReplaceFile leaves the whole-file replacement to the platform.
 */
#include "core/files.h"

#include <vector>

#include "platform/file_system.h"
#include "platform/system_paths.h"

namespace orra::core {

namespace {

constexpr std::string_view kDataFolder = "Kavolane/OrraIdentityAgent";

// Joins with "/" and resolves "." and ".." and repeated separators.
std::string CleanJoin(std::string_view root, std::string_view rel) {
  std::vector<std::string_view> parts;
  // Splits on both "/" and "\\". The loop runs up to i == size, so the last part is handled even
  // when it is empty after a trailing separator. For example, "log//./service.log" yields "log"
  // and "service.log".
  auto push = [&](std::string_view path) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find_first_of("/\\", i);
      if (j == std::string_view::npos) j = path.size();
      const std::string_view part = path.substr(i, j - i);
      if (part == "..") {
        // A ".." with nothing before it is dropped, so the result never climbs above "/".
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
  // With no parts left, as for root "/" and rel "..", the result is "/" rather than an empty
  // string.
  return out.empty() ? "/" : out;
}

}  // namespace

base::Result<std::string> GetDataFolder(std::string_view sub_path) {
  auto root = platform::ProgramDataFolder();
  if (!root)
    return base::Fail(
        base::Wrapf(root.error(), "unable to find program data path ({})", root.error()));
  // An empty platform answer fails here instead of placing the agent folder under the filesystem
  // root.
  if (root->empty()) return base::Fail(base::Error::New("unable to find program data path"));
  const std::string folder = CleanJoin(*root, kDataFolder);
  if (sub_path.empty()) return folder;
  return CleanJoin(folder, sub_path);
}

base::Result<std::string> ReadToBytes(int fd) { return platform::ReadAll(fd, "stream"); }

base::Result<std::string> ReadFileToBytes(const std::string& path) {
  return platform::ReadFile(path);
}

base::Error WriteFile(const std::string& path, std::string_view bytes, int flags, mode_t mode) {
  auto fd = platform::OpenWithFlags(path, flags, mode);
  if (!fd) return base::Wrapf(fd.error(), "Failed to open file '{}' ({})", path, fd.error());
  if (base::Error err = platform::WriteAll(fd->get(), bytes, path); err.failed()) {
    return base::Wrapf(err, "Failed to write file '{}' ({})", path, err);
  }
  // The data is flushed before closing, and the close result is returned, so a failure reported
  // only at close still fails the write.
  ORRA_RETURN_IF_ERROR(platform::Sync(fd->get(), path));
  return fd->Close(path);
}

base::Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  if (base::Error err = platform::ReplaceFile(path, bytes, mode); err.failed()) {
    return base::Wrapf(err, "Failed to write file '{}' ({})", path, err);
  }
  return {};
}

// True for anything that has a status, folders included.
bool IsFileExist(const std::string& path) { return platform::GetFileStatus(path).has_value(); }

bool IsDirExist(const std::string& path) {
  auto status = platform::GetFileStatus(path);
  return status.has_value() && status->is_folder;
}

}  // namespace orra::core
