#pragma once

// `orra-agent check`: the health check an administrator runs when sign-in fails. It gathers
// what it can see from here (the agent and its socket, the data folder, the cloud as this
// machine reaches it, the status file, PAM and NSS set-up, disk space) and names each problem
// with its fix.

#include <string>
#include <vector>

#include "agent/health_checks.h"

namespace orra::agent {

std::vector<Finding> RunHealthChecks();
std::string FormatCheckText(const std::vector<Finding>& findings);
std::string FormatCheckJson(const std::vector<Finding>& findings);

// Prints the findings; exit status 0 when none is a problem, 1 otherwise.
int RunCheckCommand(bool json);

}  // namespace orra::agent
