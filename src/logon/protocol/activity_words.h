#pragma once

// The levels and event keys of an activity record, as a client's add_activity hands them to the
// agent and the agent passes them on to the cloud (names mirror the wire's).

#include <string_view>

namespace orra::logon {

inline constexpr int kActivityLevelInfo = 0;
inline constexpr int kActivityLevelWarning = 1;
inline constexpr int kActivityLevelError = 2;

inline constexpr std::string_view kEventUserEnabled = "user_enabled";
inline constexpr std::string_view kEventUserDisabled = "user_disabled";
inline constexpr std::string_view kEventUserRenamed = "user_renamed";
inline constexpr std::string_view kEventUserPrivilegeChanged = "user_privilege_changed";
inline constexpr std::string_view kEventUserSignedOut = "user_signed_out";
inline constexpr std::string_view kEventAgentApproved = "agent_approved";
inline constexpr std::string_view kEventAgentUpgraded = "agent_upgraded";
inline constexpr std::string_view kEventAgentUninstalled = "agent_uninstalled";
inline constexpr std::string_view kEventUserLoginSucceeded = "user_login_succeeded";
inline constexpr std::string_view kEventUserLoginFailed = "user_login_failed";
inline constexpr std::string_view kEventUserCreated = "user_created";
inline constexpr std::string_view kEventUserPasswordUpdated = "user_password_updated";

}  // namespace orra::logon
