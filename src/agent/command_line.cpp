#include "agent/command_line.h"

#include <cstdio>
#include <string_view>

#include "agent/facts_command.h"
#include "agent/prepare_command.h"
#include "agent/status_command.h"
#include "core/version.h"

namespace orra::agent {
namespace {

constexpr std::string_view kUsage =
    "usage: orra-agent [COMMAND]\n"
    "Without a command, runs the identity agent service (systemd starts it so).\n"
    "\n"
    "commands:\n"
    "  status [--json]  the agent's state: running, device status, cloud connection, last\n"
    "                   error, master key held, databases, cached users, pending activities\n"
    "                   (exit status 3 when the agent is not running)\n"
    "  facts            the system facts and the device signature, as JSON\n"
    "  prepare-data-folder\n"
    "                   writes the files an installed agent starts from, never over existing\n"
    "                   ones (the package scripts run it)\n"
    "  --version        the agent's version\n"
    "  --help           this text\n";

}  // namespace

int RunCommand(int argc, char** argv) {
  const std::string_view command = argv[0];
  if (command == "--help" || command == "-h") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (command == "--version" && argc == 1) {
    std::printf("orra-agent %.*s\n", static_cast<int>(core::kAgentVersion.size()),
                core::kAgentVersion.data());
    return 0;
  }
  if (command == "facts" && argc == 1) return PrintFacts();
  if (command == "prepare-data-folder" && argc == 1) return RunPrepareDataFolder();
  if (command == "status") return RunStatusCommand(argc - 1, argv + 1);
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace orra::agent
