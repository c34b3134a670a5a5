#pragma once

#include "base/cancel.h"
#include "base/error.h"

namespace orra::core {

// "service aborted": what a wait returns when the process is stopping; compared by identity.
const base::Error& ErrServiceAborted();

// The process stop signal: cancelled once, by Stop; every worker, wait and loop watches it.
base::CancelScope& abortScope();
bool IsServiceAborted();

}  // namespace orra::core
