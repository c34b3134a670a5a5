/*
 * Reads the custom firmware-UUID prefix from a registry value. A special token is replaced by the
 * machine GUID, and any other value has its environment references expanded. Each failure is
 * logged and yields an empty string.
 */
#include "core/registry.h"

#include "base/text.h"
#include "core/core_log.h"
#include "platform/registry.h"

namespace orra::core {

base::Result<std::string> GetMachineGuid() { return platform::MachineGuid(); }

std::string GetCustomBiosUUIDPrefix() {
  const auto key = platform::RegistryKey::Open("SOFTWARE\\Kavolane\\OrraIdentityAgentCustom");
  if (!key) {
    // A missing key is an expected state and is logged at info level; other failures are logged as
    // errors.
    if (key.error().Code() == platform::kErrorFileNotFound) {
      ORRA_INFO(UtilsLog(), "Registry OrraIdentityAgentCustom does not exists");
    } else {
      ORRA_ERROR(UtilsLog(), "reg.OpenKey failed, {}", key.error());
    }
    return {};
  }
  const auto read = key->GetStringValue("CustomUUIDPrefix");
  if (!read) {
    if (read.error().Code() == platform::kErrorFileNotFound) {
      ORRA_INFO(UtilsLog(), "Key CustomUUIDPrefix does not exists");
    } else {
      ORRA_ERROR(UtilsLog(), "reg.GetStringValue failed, {}", read.error());
    }
    return {};
  }
  const std::string& value = *read;
  // Compared after upper-casing, so "%kavomachineguid%" matches as well.
  if (base::ToUpperAscii(value) == "%KAVOMACHINEGUID%") {
    auto guid = GetMachineGuid();
    if (!guid) {
      ORRA_ERROR(UtilsLog(), "getMachineGuid failed, {}", guid.error());
      return {};
    }
    return *guid;
  }
  // Any other value goes through environment expansion: "%COMPUTERNAME%-A" with COMPUTERNAME=PC42
  // gives "PC42-A".
  auto expanded = platform::ExpandString(value);
  if (!expanded) {
    ORRA_ERROR(UtilsLog(), "reg.ExpandString failed, {}", expanded.error());
    return {};
  }
  return *expanded;
}

}  // namespace orra::core
