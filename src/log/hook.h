#pragma once

#include <span>

#include "log/logger.h"

namespace orra::log {

// Attached to every component logger: told about each written entry of its levels, it arms
// the error-report clock for error, fatal and panic entries.
class Hook {
 public:
  // Every level but trace.
  static std::span<const Level> Levels();
  static void Fire(Level level);
};

}  // namespace orra::log
