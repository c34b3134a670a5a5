#pragma once

namespace orra::agent {

// The agent's commands for people (everything but running the service): --help, --version,
// status, check, facts, prepare-data-folder. Returns the exit status; 2 for a usage error.
int RunCommand(int argc, char** argv);

}  // namespace orra::agent
