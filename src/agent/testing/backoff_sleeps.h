#pragma once

#include <regex>
#include <string>
#include <vector>

namespace orra::agent::testing {

// The back-off waits the supervisor announced in `log`, in order ("0s", "100ms", ...).
inline std::vector<std::string> BackoffSleeps(const std::string& log) {
  std::vector<std::string> out;
  const std::regex sleep(R"re(msg="sleep ([0-9a-z.]+)")re");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), sleep); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

}  // namespace orra::agent::testing
