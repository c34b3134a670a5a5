/*
 * Reads the PAM service-file arguments into ModuleOptions. An argument that is repeated overwrites
 * the earlier value, and malformed or unknown arguments are kept for logging.
 */
#include "pam/options.h"

#include <optional>
#include <string_view>

#include "base/text.h"

namespace orra::pam {

ModuleOptions ParseOptions(int argc, const char** argv) {
  ModuleOptions options;
  for (int i = 0; i < argc; ++i) {
    // A null argv entry becomes an empty view and so ends up in unknown.
    const std::string_view arg = argv[i] == nullptr ? std::string_view() : argv[i];
    if (arg == "debug") {
      options.debug = true;
    } else if (arg == "use_first_pass" || arg == "try_first_pass") {
      // PAM's prompt honours them.
    } else if (arg.starts_with("socket=") && arg.size() > 7) {
      options.socket = arg.substr(7);
    } else if (arg.starts_with("timeout=")) {
      std::optional<int64_t> seconds = base::ParseInt(arg.substr(8));
      // Only 1 to 3600 seconds is accepted; for example, "timeout=0" is kept as unknown and the
      // 15-second default stays.
      if (seconds && *seconds > 0 && *seconds <= 3600) {
        options.timeout = std::chrono::seconds(*seconds);
      } else {
        options.unknown.emplace_back(arg);
      }
    } else {
      options.unknown.emplace_back(arg);
    }
  }
  return options;
}

}  // namespace orra::pam
