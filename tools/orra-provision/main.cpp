// orra-provision: writes an agent data folder the way the installer would and registers the
// device with the local cloud simulator.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/files.h"
#include "platform/file_system.h"
#include "provision.h"

namespace {

constexpr const char* kUsage =
    "usage: orra-provision [--tenant T] [--domain HOST[:PORT]] [--status S]\n"
    "                      [--config-version N] [--sim-state FILE] [--no-keys]\n"
    "Writes the data folder (PROGRAMDATA/Kavolane/OrraIdentityAgent, PROGRAMDATA defaults to\n"
    "/var/lib): log/, config_version, device_status, tenant, domain, device_signature (taken\n"
    "from this machine), the device keys and random.db; with --sim-state, registers the device\n"
    "in the simulator's state file.\n"
    "--config-version 2 writes the older key layout (key2, unsealed private.key).\n";

int Exit(const orra::base::Error& err) {
  std::fprintf(stderr, "orra-provision: %s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orra;
  // What the installer writes (keys, status, configuration) is the service's alone.
  platform::RestrictCreationModeToOwner();
  provision::Options options;
  bool keys = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orra-provision: %s needs a value\n%s", argv[i], kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--tenant")
      options.tenant = value();
    else if (arg == "--domain")
      options.domain = value();
    else if (arg == "--status")
      options.device_status = value();
    else if (arg == "--config-version")
      options.config_version = std::atoi(value().c_str());
    else if (arg == "--sim-state")
      options.sim_state = value();
    else if (arg == "--no-keys")
      keys = false;
    else {
      std::fprintf(stderr, "%s", kUsage);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  auto folder = core::GetDataFolder();
  if (!folder) return Exit(folder.error());
  options.data_folder = *folder;
  if (base::Error err = provision::WriteBaseFolder(options); err.failed()) return Exit(err);
  if (base::Error err = provision::WriteDeviceSignature(options); err.failed()) return Exit(err);
  if (keys) {
    auto made = provision::WriteKeys(options);
    if (!made) return Exit(made.error());
    if (base::Error err = provision::WriteRandomDb(options, *made); err.failed()) return Exit(err);
    if (!options.sim_state.empty()) {
      if (base::Error err = provision::RegisterDevice(options, *made); err.failed())
        return Exit(err);
    }
  }
  std::printf("%s\n", options.data_folder.c_str());
  return 0;
}
