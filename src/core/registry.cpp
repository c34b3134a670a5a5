#include "core/registry.h"

#include "base/text.h"
#include "core/core_log.h"
#include "platform/registry.h"

namespace orra::core {

base::Result<std::string> GetMachineGuid() { return platform::MachineGuid(); }

std::string GetCustomBiosUUIDPrefix() {
  platform::RegistryError err;
  const auto key = platform::RegistryKey::Open("SOFTWARE\\Kavolane\\OrraIdentityAgentCustom", &err);
  if (err.error) {
    if (err.code == platform::kErrorFileNotFound) {
      ORRA_INFO(UtilsLog(), "Registry OrraIdentityAgentCustom does not exists");
    } else {
      ORRA_ERROR(UtilsLog(), "reg.OpenKey failed, {}", err.error);
    }
    return {};
  }
  const std::string value = key.GetStringValue("CustomUUIDPrefix", &err);
  if (err.error) {
    if (err.code == platform::kErrorFileNotFound) {
      ORRA_INFO(UtilsLog(), "Key CustomUUIDPrefix does not exists");
    } else {
      ORRA_ERROR(UtilsLog(), "reg.GetStringValue failed, {}", err.error);
    }
    return {};
  }
  if (base::ToUpperAscii(value) == "%KAVOMACHINEGUID%") {
    auto guid = GetMachineGuid();
    if (!guid) {
      ORRA_ERROR(UtilsLog(), "getMachineGuid failed, {}", guid.error());
      return {};
    }
    return *guid;
  }
  auto expanded = platform::ExpandString(value);
  if (!expanded) {
    ORRA_ERROR(UtilsLog(), "reg.ExpandString failed, {}", expanded.error());
    return {};
  }
  return *expanded;
}

}  // namespace orra::core
