#pragma once

// The code the logon channel answers when a step of the handshake fails.

#include <cstdint>

#include "base/error.h"

namespace orra::logon {

// kCodeUserForbidden or kCodeLoginTimeout for the cloud sign-in's two outcomes (by identity,
// never by text), kCodeNone for no error, else kCodeOther.
int64_t ErrorCodeOf(const base::Error& err);

}  // namespace orra::logon
