/*
 * Parses the command line and runs exactly one command, returning its exit status. Only "status"
 * and "check" accept --json; any operand after the command is a usage error.
 */
#include "agent/command_line.h"

#include <span>
#include <string_view>

#include "agent/check_command.h"
#include "agent/facts_command.h"
#include "agent/prepare_command.h"
#include "agent/status_command.h"
#include "base/arguments.h"
#include "core/version.h"
#include "help/orra-agent.h"

namespace orra::agent {

int RunCommand(int argc, char** argv) {
  base::ArgumentParser args("orra-agent", help::kOrraAgentHelp, core::kAgentVersion);
  args.Flags({"--json"});
  // Parse returns an exit status when parsing alone ends the run.
  if (auto exit = args.Parse(std::span(argv, static_cast<size_t>(argc)))) return *exit;
  const std::vector<std::string>& operands = args.operands();
  if (operands.empty()) return args.UsageError("no command given");
  const std::string& command = operands[0];
  if (operands.size() > 1) return args.UsageError(command + " takes no operands");
  const bool json = args.Has("--json");
  if (command == "status") return RunStatusCommand(json);
  if (command == "check") return RunCheckCommand(json);
  // Checked only after status and check, so "facts --json" is a usage error.
  if (json) return args.UsageError("--json is for status and check");
  if (command == "facts") return PrintFacts();
  if (command == "prepare-data-folder") return RunPrepareDataFolder();
  return args.UsageError("unknown command " + command);
}

}  // namespace orra::agent
