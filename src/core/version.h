#pragma once

#include <string_view>

namespace orra::core {

inline constexpr std::string_view kServiceName = "kavoorraia-service";
inline constexpr std::string_view kServiceDisplayName = "Kavolane Orra Identity Agent Service";
inline constexpr std::string_view kServiceDescription = "Kavolane Orra Identity Agent Service";
inline constexpr std::string_view kAgentVersion = "1.0.0-00262";
inline constexpr std::string_view kAgentApiVersion = "0.3.46";

}  // namespace orra::core
