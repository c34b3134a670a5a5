#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orra::core {

// The agent's data folder ("Kavolane/OrraIdentityAgent" in the machine-wide application-data
// folder), followed by `sub_path` when not empty. Separators collapse, "." and ".." resolve.
base::Result<std::string> GetDataFolder(std::string_view sub_path = "");

// Both read straight into the result: no copy of the content is left in another buffer.
base::Result<std::string> ReadFileToBytes(const std::string& path);
// Reads a whole file descriptor (a stream) to its end.
base::Result<std::string> ReadToBytes(int fd);

// Writes the whole file and flushes it to the disk. Texts: "Failed to open file '%v' (%w)",
// "Failed to write file '%v' (%w)".
base::Error WriteFile(const std::string& path, std::string_view bytes,
                      int flags = O_WRONLY | O_CREAT | O_TRUNC, mode_t mode = 0600);

// Writes a temporary beside `path` (created with `mode`), flushes it, renames it over `path` and
// flushes the folder: a crash or a failure leaves either the old content or the new one, never
// a torn or empty file. Text: "Failed to write file '%v' (%w)".
base::Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

bool IsFileExist(const std::string& path);
bool IsDirExist(const std::string& path);

template <typename T>
base::Error ReadFileToStruct(const std::string& path, T& out) {
  auto bytes = ReadFileToBytes(path);
  if (!bytes) return bytes.error();
  return base::json::Decode(*bytes, out);
}

}  // namespace orra::core
