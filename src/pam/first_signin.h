#pragma once

// After a successful sign-in the module asks the agent for the account of a directory user who
// has none here yet; the agent makes it, or says it exists, or does not offer the action (the
// feature is off).

#include <string>

#include "base/error.h"

namespace orra::pam {

enum class AccountAnswer {
  kReady,       // made now, or there already
  kNotOffered,  // accounts are not made at sign-in on this machine
  kRefused,     // the agent could not or would not make it
};

// Reads the agent's answer to create_account.
AccountAnswer ReadAccountAnswer(const std::string& answer);

}  // namespace orra::pam
