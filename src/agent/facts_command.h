#pragma once

namespace orra::agent {

// The agent's sub-commands: "facts" prints every system fact and the device signature as JSON
// on standard output (log lines go to standard error); "prepare-data-folder" is for the package
// scripts (prepare_command.h). Returns the exit status: for "facts" 0 when every fact was read,
// 1 when some could not be (their errors are in the output); 2 for an unknown command.
int RunCommand(int argc, char** argv);

}  // namespace orra::agent
