#include "agent/prepare_command.h"

#include <cstdio>
#include <string>

#include "core/files.h"
#include "core/migrations.h"
#include "platform/file_system.h"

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
  return {};
}

int RunPrepareDataFolder() {
  // The names on standard output are what the package scripts record (and a purge removes);
  // log lines, which go there until a log file is set, are sent to standard error instead.
  platform::ScopedStdoutToStderr names;
  if (names.error().failed()) {
    std::fprintf(stderr, "orra-agent prepare-data-folder: %s\n", names.error().Text().c_str());
    return 1;
  }
  std::vector<std::string> written;
  const base::Error err = PrepareDataFolder(written);
  std::string text;
  for (const std::string& name : written) text += name + "\n";
  const base::Error write_err = names.Print(text);
  const base::Error& failure = err.failed() ? err : write_err;
  if (failure.failed()) {
    std::fprintf(stderr, "orra-agent prepare-data-folder: %s\n", failure.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orra::agent
