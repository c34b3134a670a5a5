/*
 * Builds enrolment Options from parsed arguments; on a problem it reports it and returns the exit
 * status to end with instead.
 */
#include <cstdio>

#include "core/files.h"
#include "provision.h"

namespace orra::provision {

tl::expected<Options, int> OptionsFrom(const base::ArgumentParser& args) {
  Options options;
  // Both are checked before either is read; an empty value counts as missing.
  for (const char* required : {"--tenant", "--domain"}) {
    if (args.Value(required).empty())
      return tl::unexpected(args.UsageError(std::string(required) + " is required"));
  }
  options.tenant = args.Value("--tenant");
  options.domain = args.Value("--domain");
  // Without --status the default newly_installed is kept.
  options.device_status = args.Value("--status", options.device_status);
  // Accepts 1 through 4, defaulting to 4; an invalid value yields the usage status.
  const auto config_version = args.IntValue("--config-version", options.config_version, 1, 4);
  if (!config_version) return tl::unexpected(base::kExitUsage);
  options.config_version = static_cast<int>(*config_version);
  options.keys = !args.Has("--no-keys");
  options.force = args.Has("--force");
  auto folder = core::GetDataFolder();
  // A data folder that cannot be found is reported with the program's name and ends with status 1.
  if (!folder) {
    std::fprintf(stderr, "%s: %s\n", args.program().c_str(), folder.error().Text().c_str());
    return tl::unexpected(1);
  }
  options.data_folder = *folder;
  return options;
}

}  // namespace orra::provision
