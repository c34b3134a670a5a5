#pragma once

// Ending the processes of one user as root, safely against pid reuse: each process is opened
// as a pidfd first and its owner read afterwards, so a signal sent through that pidfd reaches
// the process whose owner was checked or, when it has ended meanwhile, nobody.

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "platform/file_system.h"

namespace orra::platform {

// A pidfd of `pid` when its real uid is `owner`; an invalid fd otherwise (no such process,
// another owner, or a process that ended while it was looked at).
ScopedFd OpenOwnedProcess(pid_t pid, uid_t owner);

// Sends `signal` through `pidfd`; false when the process has ended.
bool SignalProcess(const ScopedFd& pidfd, int signal);

// Waits until every process has ended or `timeout` has passed; gives those still running.
std::vector<ScopedFd> WaitForExit(std::vector<ScopedFd> pidfds, std::chrono::milliseconds timeout);

// Ends every process of `uid` on this machine (SIGTERM, then SIGKILL for what is left after a
// grace period) and waits for them, each wait bounded. `ended` tells whether any was running.
// Never signals this process, init or anything of another owner.
void EndProcessesOf(uid_t uid, bool* ended);

}  // namespace orra::platform
