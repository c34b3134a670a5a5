#pragma once

// Starting a program that must outlive the agent (the installer of a new agent build, which
// stops and replaces the very service that started it).
//
// A behavioural facility, built as platform/system_volume.h describes: an interface,
// GetProcessLauncher(), ScopedProcessLauncherForTesting and fake::FakeProcessLauncher.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

struct LaunchRequest {
  std::vector<std::string> argv;       // argv[0] is looked up in PATH
  std::vector<std::string> extra_env;  // "NAME=value" added to the agent's environment
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program detached from the agent and returns once it has started, or failed
  // to. Its exit is never awaited nor read.
  virtual base::Error StartDetached(const LaunchRequest& request) = 0;
};

// The live system's instance, or the one a ScopedProcessLauncherForTesting put in its place.
ProcessLauncher& GetProcessLauncher();

// The live system's instance; each OS's folder implements it.
ProcessLauncher& LiveProcessLauncher();

using ScopedProcessLauncherForTesting = ScopedOverride<ProcessLauncher>;

}  // namespace orra::platform
