/*
 * Wraps platform::ReadFile, turning its failure into an empty optional and moving the content out.
 */
#include "log/read_file.h"

#include "platform/file_system.h"

namespace orra::log {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  auto content = platform::ReadFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace orra::log
