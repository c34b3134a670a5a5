#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orra::pam {

// The module's arguments in a PAM service file. use_first_pass and try_first_pass are read
// by PAM's own password prompt (pam_get_authtok), so they are accepted here and left to it.
struct ModuleOptions {
  std::string socket;  // the agent's logon socket; empty: the agent's default path
  // Bounds the connection and every answer of the agent; it must outlast the agent's wait
  // for the cloud (login_timeout, 5 s unless changed).
  std::chrono::seconds timeout{15};
  bool debug = false;
  // Arguments the module does not know, for a log line; they are otherwise ignored, as PAM
  // modules do, so a typo never locks anyone out.
  std::vector<std::string> unknown;
};

ModuleOptions ParseOptions(int argc, const char** argv);

}  // namespace orra::pam
