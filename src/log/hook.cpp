#include "log/hook.h"

#include "log/report_clock.h"

namespace orra::log {

std::span<const Level> Hook::Levels() {
  static constexpr Level kLevels[] = {Level::kPanic,   Level::kFatal, Level::kError,
                                      Level::kWarning, Level::kInfo,  Level::kDebug};
  return kLevels;
}

void Hook::Fire(Level level) {
  if (level == Level::kError || level == Level::kFatal || level == Level::kPanic) {
    NotifyErrorFired();
  }
}

}  // namespace orra::log
