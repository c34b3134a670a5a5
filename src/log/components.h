#pragma once

#include <string_view>

namespace orra::log {

// Every component logger of the agent, "" being the process entry's. The registry makes them
// all when it starts, so a level file's author, and a check that raises every component to its
// most talkative level, can list them before their modules first log (log/entry_sink.h).
// A module's logger accessor names one of these.
inline constexpr std::string_view kAgentComponents[] = {
    "",
    "lib_activity_service",
    "lib_auto_update",
    "lib_crypto",
    "lib_db",
    "lib_device_uuid",
    "lib_handler",
    "lib_ipc",
    "lib_login_manager",
    "lib_quit_manager",
    "lib_service",
    "lib_srp",
    "lib_system",
    "lib_updater",
    "lib_user_platform",
    "lib_utils",
    "lib_websocket",
};

}  // namespace orra::log
