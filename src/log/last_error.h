#pragma once

// The newest error entry the process logged, kept for the status report.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orra::log {

struct LoggedError {
  std::chrono::system_clock::time_point time;
  std::string component;
  std::string message;
};

// Called by every logger for its panic, fatal and error entries.
void NoteError(std::chrono::system_clock::time_point time, std::string_view component,
               std::string_view message);

std::optional<LoggedError> LastError();

}  // namespace orra::log
