#pragma once

#include <string_view>

namespace orra::cloud::protocol {

// Channel names as they are on the wire. Some names travel in both directions.
inline constexpr std::string_view kChannelDeviceMetaKey = "deviceMetaKey";
inline constexpr std::string_view kChannelDeviceStatus = "deviceStatus";
inline constexpr std::string_view kChannelSystemInfo = "systemInfo";
inline constexpr std::string_view kChannelSystemStatus = "systemStatus";
inline constexpr std::string_view kChannelUser = "user";
inline constexpr std::string_view kChannelLog = "log";
inline constexpr std::string_view kChannelDeviceLog = "deviceLog";
inline constexpr std::string_view kChannelNotifyDevice = "notifyDevice";
inline constexpr std::string_view kChannelUserChangedEvent = "userChangedEvent";
inline constexpr std::string_view kChannelGroupChangedEvent = "groupChangedEvent";
inline constexpr std::string_view kChannelLicenseChanged = "licenseChanged";
inline constexpr std::string_view kChannelCommand = "command";
inline constexpr std::string_view kChannelError = "error";
inline constexpr std::string_view kChannelDeviceUpgrade = "deviceUpgrade";

// `idType` values of a user request and its answer.
inline constexpr std::string_view kIdTypeID = "ID";
inline constexpr std::string_view kIdTypeUsername = "Username";

}  // namespace orra::cloud::protocol
