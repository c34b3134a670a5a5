#pragma once

#include <string>

namespace orra::base::testing {

// What the process writes to one of its standard descriptors (stdout, stderr) while this
// lives: the descriptor points at a throw-away file until Take() or the end puts it back.
class CapturedOutput {
 public:
  explicit CapturedOutput(int fd);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Puts the descriptor back and returns what was written to it; empty after the first call.
  std::string Take();

 private:
  void restore();

  int fd_;
  int saved_ = -1;  // the descriptor as it was, or -1 once restored
  int file_ = -1;   // where the output goes meanwhile
};

}  // namespace orra::base::testing
