#pragma once

// The one command-line parser of every program: long options ("--name VALUE", "--name=VALUE",
// bare "--flag"), operands in order, "--" ends the options. --help and --version are answered
// here, so every program gives them alike, and a usage error is always a line on standard error,
// a pointer to --help and exit status 2.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orra::base {

inline constexpr int kExitUsage = 2;

class ArgumentParser {
 public:
  // `help` is printed as it is for --help (or -h); --version prints "PROGRAM VERSION".
  ArgumentParser(std::string program, std::string_view help, std::string_view version);

  // Options that take a value, and flags that take none, each with its leading "--".
  ArgumentParser& Options(std::initializer_list<std::string_view> names);
  ArgumentParser& Flags(std::initializer_list<std::string_view> names);

  // Reads the arguments after the program's name. Returns the exit status when the program should
  // end now (0 after --help or --version, 2 after a usage error, already reported), else nothing.
  std::optional<int> Parse(std::span<char* const> args);

  const std::string& program() const { return program_; }
  bool Has(std::string_view name) const;
  // The option's value; `otherwise` when it was not given.
  std::string Value(std::string_view name, std::string_view otherwise = "") const;
  const std::vector<std::string>& operands() const { return operands_; }

  // Reports a usage error the same way Parse does; returns 2.
  int UsageError(std::string_view text) const;
  // The option's value as a decimal integer in [min, max]; a usage error otherwise.
  std::optional<int64_t> IntValue(std::string_view name, int64_t otherwise, int64_t min,
                                  int64_t max) const;

 private:
  std::string program_;
  std::string_view help_;
  std::string_view version_;
  std::set<std::string, std::less<>> options_;
  std::set<std::string, std::less<>> flags_;
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> operands_;
};

}  // namespace orra::base
