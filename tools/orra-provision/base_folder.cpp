/*
 * Writes the folder's base files: creates log/, and with it the data folder, then replaces
 * config_version (as decimal text), device_status, tenant and domain in that order, stopping at
 * the first failure.
 */
#include <filesystem>

#include "core/files.h"
#include "provision.h"

namespace orra::provision {

base::Error WriteBaseFolder(const Options& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.data_folder + "/log", ec);
  if (ec) return base::Errorf("create {}/log: {}", options.data_folder, ec.message());
  const std::pair<const char*, std::string> files[] = {
      {"config_version", std::to_string(options.config_version)},
      {"device_status", options.device_status},
      {"tenant", options.tenant},
      {"domain", options.domain},
  };
  for (const auto& [name, value] : files) {
    ORRA_RETURN_IF_ERROR(core::ReplaceFile(options.data_folder + "/" + name, value));
  }
  return {};
}

}  // namespace orra::provision
