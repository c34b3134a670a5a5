#pragma once

namespace orra::agent {

// "orra-agent facts": every system fact and the device signature as JSON on standard output
// (log lines go to standard error). Returns 0 when every fact was read, 1 when some could not
// be (their errors are in the output).
int PrintFacts();

}  // namespace orra::agent
