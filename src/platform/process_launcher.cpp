#include "platform/process_launcher.h"

#include <atomic>

namespace orra::platform {
namespace {

std::atomic<ProcessLauncher*> g_override{nullptr};

}  // namespace

ProcessLauncher& GetProcessLauncher() {
  ProcessLauncher* launcher = g_override.load();
  return launcher != nullptr ? *launcher : LiveProcessLauncher();
}

ScopedProcessLauncherForTesting::ScopedProcessLauncherForTesting(ProcessLauncher& launcher)
    : previous_(g_override.exchange(&launcher)) {}

ScopedProcessLauncherForTesting::~ScopedProcessLauncherForTesting() { g_override.store(previous_); }

}  // namespace orra::platform
