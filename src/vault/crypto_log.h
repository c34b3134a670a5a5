#pragma once

#include "log/logger.h"

namespace orra::vault {

// "lib_crypto": protected memory, keys and ciphers.
log::Logger& CryptoLog();

}  // namespace orra::vault
