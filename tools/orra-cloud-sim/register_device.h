#pragma once

#include <string>

#include "base/error.h"
#include "provision.h"

namespace orra::cloudsim {

// Adds the device whose keys enrolment made to `tenant_name` in the state file, or replaces the
// one with the same public key.
base::Error RegisterDevice(const std::string& state_path, const std::string& tenant_name,
                           const provision::DeviceKeys& keys);

}  // namespace orra::cloudsim
