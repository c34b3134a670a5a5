// orra-provision: enrols this machine, writing the agent's identity into its data folder the way
// the installer would (see its manual page, which its --help shortens).

#include <cstdio>
#include <span>
#include <string>

#include "base/arguments.h"
#include "core/version.h"
#include "help/orra-provision.h"
#include "platform/file_system.h"
#include "provision.h"

int main(int argc, char** argv) {
  using namespace orra;
  // What the installer writes (keys, status, configuration) is the service's alone.
  platform::RestrictCreationModeToOwner();
  base::ArgumentParser args("orra-provision", help::kOrraProvisionHelp, core::kAgentVersion);
  args.Options({"--tenant", "--domain", "--status", "--config-version"})
      .Flags({"--no-keys", "--force"});
  if (auto exit = args.Parse(std::span(argv + 1, static_cast<size_t>(argc - 1)))) return *exit;
  if (!args.operands().empty()) return args.UsageError("takes no operands");
  auto options = provision::OptionsFrom(args);
  if (!options) return options.error();
  auto made = provision::Enrol(*options);
  if (!made) {
    std::fprintf(stderr, "orra-provision: %s\n", made.error().Text().c_str());
    return 1;
  }
  if (!*made) {
    std::fprintf(stderr, "orra-provision: already enrolled in tenant %s at %s; nothing changed\n",
                 options->tenant.c_str(), options->domain.c_str());
  }
  std::printf("%s\n", options->data_folder.c_str());
  return 0;
}
