#pragma once

// The Linux process launcher: a transient systemd unit when systemd runs, else a process in a
// new session. StartInNewSession is the second way on its own, for its tests.

#include "platform/process_launcher.h"

namespace orra::platform {

base::Error StartInNewSession(const LaunchRequest& request);

}  // namespace orra::platform
