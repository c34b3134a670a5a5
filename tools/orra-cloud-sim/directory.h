#pragma once

// The simulated directory: answers to the agent's "user" requests, and large directories
// made by one command.

#include <string>

#include "base/error.h"
#include "cloud/protocol/payloads.h"
#include "sim_state.h"

namespace orra::cloudsim {

// The answer to one user request from `device`: each asked id or name (per idType; names in
// any letter case) is found, not found, or forbidden on this device; found users carry
// whether they are licensed. The tenant is indexed once, so a request for every user of a
// large directory costs one pass.
cloud::protocol::UserInfos AnswerUsers(const SimTenant& tenant, const std::string& device,
                                       const cloud::protocol::GetUsers& request);

// Adds `count` users named "<prefix><n>" (ids "<prefix>-id-<n>"), Active, "general", with a
// fixed salt and verifier, licensed unless `licensed` is false; users of those names are
// replaced.
base::Error GenerateUsers(SimTenant& tenant, const std::string& prefix, int count, bool licensed);

}  // namespace orra::cloudsim
