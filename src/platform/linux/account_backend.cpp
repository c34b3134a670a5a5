#include "platform/account_api.h"
#include "platform/linux/account_linux.h"
#include "platform/simulated/simulated_accounts.h"

namespace orra::platform {

base::Result<std::unique_ptr<AccountApi>> OpenAccountBackend(std::string_view setting,
                                                             std::string_view tools_dir) {
  const std::string_view linux_prefix = "linux:";
  const std::string_view simulated_prefix = "simulated:";
  // An empty pointer, not an error, stands for this machine's own accounts.
  if (setting.empty() || setting == "linux") return std::unique_ptr<AccountApi>();
  // Something must follow the prefix, so "linux:" alone falls through to the error.
  if (setting.starts_with(linux_prefix) && setting.size() > linux_prefix.size()) {
    LinuxAccountsOptions options;
    options.prefix = setting.substr(linux_prefix.size());
    // An empty tools_dir keeps the default from LinuxAccountsOptions.
    if (!tools_dir.empty()) options.tools_dir = tools_dir;
    return std::unique_ptr<AccountApi>(new LinuxAccounts(options));
  }
  if (setting.starts_with(simulated_prefix) && setting.size() > simulated_prefix.size()) {
    return std::unique_ptr<AccountApi>(
        new SimulatedAccounts(std::string(setting.substr(simulated_prefix.size()))));
  }
  return base::Fail(base::Errorf(
      "unknown account backend \"{}\" (expected linux, linux:<dir> or simulated:<file>)", setting));
}

}  // namespace orra::platform
