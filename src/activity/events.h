#pragma once

// Activity events: the templates that turn a cached record into the sentence the cloud shows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/protocol/payloads.h"
#include "logon/protocol/activity_words.h"
#include "vault/db/records.h"

namespace orra::activity {

using cloud::protocol::ActivityMessage;
using vault::db::ActivityCtx;

// Levels of a record.
inline constexpr int kLevelInfo = logon::kActivityLevelInfo;
inline constexpr int kLevelWarning = logon::kActivityLevelWarning;
inline constexpr int kLevelError = logon::kActivityLevelError;

// The actor of the agent's own events.
inline constexpr std::string_view kActorSystem = "system";

// Event keys.
using logon::kEventAgentApproved;
using logon::kEventAgentUninstalled;
using logon::kEventAgentUpgraded;
using logon::kEventUserCreated;
using logon::kEventUserDisabled;
using logon::kEventUserEnabled;
using logon::kEventUserLoginFailed;
using logon::kEventUserLoginSucceeded;
using logon::kEventUserPasswordUpdated;
using logon::kEventUserPrivilegeChanged;
using logon::kEventUserRenamed;
using logon::kEventUserSignedOut;

// "info", "warning", "error"; any other level has the empty name.
std::string_view levelNames(int level);

// The template of an event key; nothing for a key not in the table.
std::optional<std::string_view> eventTemplates(std::string_view event);

// Fills every [n] of the template with args[n]; an inserted argument is not expanded again.
// Fails with "index out of range" for n past the arguments, or when n does not fit a number.
base::Result<std::string> replaceWithArgs(std::string_view tmpl,
                                          const std::vector<std::string>& args);

// The cloud's form of a record; nothing when its event is unknown or its template fails.
std::optional<ActivityMessage> ToMessage(const ActivityCtx& record);

// A record field by field, as the log shows one that does not render.
std::string LiteralForm(const ActivityCtx& record);

// The label a privilege shows as in a privilege change.
std::string privilegeLabel(std::string_view privilege);

// The point in time `millis` milliseconds from 1970-01-01 UTC (negative allowed). Fails
// when it lies outside what the clock holds (about the years 1678 to 2262): converting such a
// value would wrap around to another date.
base::Result<std::chrono::system_clock::time_point> LogTimeFromMillis(int64_t millis);

}  // namespace orra::activity
