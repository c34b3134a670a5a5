#include "agent/prepare_command.h"

#include <cstdio>
#include <string>

#include "core/files.h"
#include "core/migrations.h"
#include "device/signature.h"

namespace orra::agent {

base::Error PrepareDataFolder(std::vector<std::string>& written) {
  ORRA_ASSIGN_OR_RETURN(const std::string folder, core::GetDataFolder());
  if (!core::IsDirExist(folder)) return base::Errorf("the data folder {} does not exist", folder);
  const auto missing = [&](const char* name) { return !core::IsFileExist(folder + "/" + name); };

  if (missing("config_version")) {
    ORRA_RETURN_IF_ERROR(core::WriteVersionFile("config_version", core::ConfigUpdater::kVersion));
    written.emplace_back("config_version");
  }
  if (missing("device_status")) {
    ORRA_RETURN_IF_ERROR(core::ReplaceFile(folder + "/device_status", "newly_installed"));
    written.emplace_back("device_status");
  }
  if (missing("device_signature")) {
    device::DeviceSignature signature;
    // A partial signature would count as a changed device at the first start.
    ORRA_RETURN_IF_ERROR(device::CollectDeviceSignature(signature),
                         "cannot take this machine's device signature: {}");
    ORRA_RETURN_IF_ERROR(device::SaveToFile(folder + "/device_signature", signature));
    written.emplace_back("device_signature");
  }
  return {};
}

int RunPrepareDataFolder() {
  std::vector<std::string> written;
  const base::Error err = PrepareDataFolder(written);
  for (const std::string& name : written) std::printf("%s\n", name.c_str());
  std::fflush(stdout);
  if (err.failed()) {
    std::fprintf(stderr, "orra-agent prepare-data-folder: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orra::agent
