#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::platform {

// Windows system error 2, "not found": the code (Error::Code) of a missing key or value.
inline constexpr int kErrorFileNotFound = 2;

// A key of the local machine's registry, as a folder with one file per value.
class RegistryKey {
 public:
  // `path` like "SOFTWARE\\Kavolane\\OrraIdentityAgentCustom".
  static base::Result<RegistryKey> Open(std::string_view path);
  base::Result<std::string> GetStringValue(std::string_view name) const;

 private:
  std::string folder_;
};

// Expands %NAME% references from the environment (an unknown name stays as it is);
// %COMPUTERNAME% (any letter case) falls back to the host name when the environment has none.
base::Result<std::string> ExpandString(std::string_view value);

// The machine GUID (/etc/machine-id as 8-4-4-4-12).
base::Result<std::string> MachineGuid();

// The computer name (gethostname).
base::Result<std::string> ComputerName();

}  // namespace orra::platform
