#pragma once

#include <string_view>

#include "core/build_version.h"

namespace orra::core {

inline constexpr std::string_view kServiceName = "kavoorraia-service";
inline constexpr std::string_view kServiceDisplayName = "Kavolane Orra Identity Agent Service";
inline constexpr std::string_view kServiceDescription = "Kavolane Orra Identity Agent Service";
// "<project version>-<build number>", both set in the top CMakeLists.txt.
inline constexpr std::string_view kAgentVersion = build::kAgentVersion;
inline constexpr std::string_view kAgentApiVersion = "0.3.46";

}  // namespace orra::core
