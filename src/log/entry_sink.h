#pragma once

// What the logger registry shows to tests: the components made so far and a place to collect
// every entry (log/testing/log_sink.h).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orra::log {

// The component of every logger made so far, in creation order.
std::vector<std::string> Components();

// Receives each entry of every logger, formatted as written, in place of standard output (a
// log file still gets its copy).
using EntrySink = std::function<void(std::string_view entry)>;
// Installs `sink` (none when null) and returns the one it replaces.
std::shared_ptr<const EntrySink> SetEntrySink(std::shared_ptr<const EntrySink> sink);

}  // namespace orra::log
