#pragma once

#include <string>

#include "base/error.h"

namespace orra::core {

// The machine GUID of the Cryptography key.
base::Result<std::string> GetMachineGuid();
// The custom firmware-UUID prefix, or empty when there is none or anything fails.
std::string GetCustomBiosUUIDPrefix();

}  // namespace orra::core
