#pragma once

// Reading the kernel's pseudo-files (/sys, /proc): small, read whole, and where a missing file
// means "this machine has no such thing" rather than a failure.

#include <string>

#include "base/error.h"

namespace orra::platform {

// Where sysfs is mounted: $ORRA_SYSFS_ROOT when set (tests run the agent over a made-up
// machine), else /sys.
std::string SysfsRoot();

// The whole content of a pseudo-file. A failure carries errno as its code (ENOENT: absent).
base::Result<std::string> ReadSysFile(const std::string& path);

// The content with surrounding white space removed (the kernel ends most values in "\n").
base::Result<std::string> ReadSysValue(const std::string& path);

// True when `err` says the file is not there, as opposed to being unreadable.
bool IsAbsent(const base::Error& err);

}  // namespace orra::platform
