#pragma once

// The component loggers take their file once per process, so the tests of this binary share
// one log file; each capture reads only what was written after it was made.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"

namespace orra::agent::testing {

class LogCapture {
 public:
  LogCapture() : start_(Content().size()) {}

  // What the loggers wrote since this capture was made.
  std::string Text() const {
    const std::string all = Content();
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  static const std::string& Path() {
    static const std::string path = [] {
      char tmpl[] = "/tmp/orra-agent-log-XXXXXX";
      const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
      log::ResetLogPathAndLogLevel(dir + "/service.log", dir + "/component.debug");
      return dir + "/service.log";
    }();
    return path;
  }
  static std::string Content() {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  size_t start_;
};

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
