#pragma once

// Periods and time-outs from the configuration store (config.h), bounded: a value past the
// clocks' nanosecond range would end every wait at once, and one of zero would time out at once.

#include <cstdint>
#include <string_view>

namespace orra::core {

// The longest period or time-out any key may set: 30 days.
inline constexpr int64_t kMaxConfigSeconds = int64_t{30} * 24 * 60 * 60;

// A period or time-out in whole seconds: `def` when the key is missing; `def` when it is not
// an integer or below `min`, and `max` when above `max`, each with one warning per key.
int64_t GetSecondsConfig(std::string_view key, int64_t def, int64_t min,
                         int64_t max = kMaxConfigSeconds);

}  // namespace orra::core
