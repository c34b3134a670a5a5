#pragma once

#include <optional>
#include <string>

namespace orra::log {

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace orra::log
