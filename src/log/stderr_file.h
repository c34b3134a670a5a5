#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::log {

// Opens (appending, creating owner-only) the standard error file, writes the "Init at" banner
// and makes it the process's standard error (fd 2).
base::Error InitStdErrFile(const std::string& path);
// Writes text + CRLF to the standard error file (to fd 2 when it was never opened).
void WriteStderrFile(std::string_view text);

}  // namespace orra::log
