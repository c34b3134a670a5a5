/*
 * Parses long options, flags and operands into a map and a list, which Has, Value, IntValue and
 * operands read once Parse has run. Options and Flags must be called first, because Parse treats
 * any unregistered name that starts with "-" as a usage error. --help and --version end parsing at
 * once, with status 0.
 */
#include "base/arguments.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.h"

namespace orra::base {

ArgumentParser::ArgumentParser(std::string program, std::string_view help, std::string_view version)
    : program_(std::move(program)), help_(help), version_(version) {}

ArgumentParser& ArgumentParser::Options(std::initializer_list<std::string_view> names) {
  options_.insert(names.begin(), names.end());
  return *this;
}

ArgumentParser& ArgumentParser::Flags(std::initializer_list<std::string_view> names) {
  flags_.insert(names.begin(), names.end());
  return *this;
}

std::optional<int> ArgumentParser::Parse(std::span<char* const> args) {
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" is an operand (standard input, by custom).
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      operands_.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Help and version are checked before any name lookup and return straight away, so arguments
    // after them are never read.
    if (arg == "--help" || arg == "-h") {
      std::fwrite(help_.data(), 1, help_.size(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %.*s\n", program_.c_str(), static_cast<int>(version_.size()),
                  version_.data());
      return 0;
    }
    // Only the first "=" splits, so "--name=x=y" gives the name "--name" and the value "x=y".
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    if (flags_.contains(name)) {
      if (equals != std::string_view::npos)
        return UsageError(fmt::format("{} takes no value", name));
      // A flag is stored with an empty value; Has only checks that the key is present.
      values_[std::string(name)] = "";
    } else if (options_.contains(name)) {
      if (equals != std::string_view::npos) {
        values_[std::string(name)] = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value whatever it looks like, so "--name --flag" sets
        // --name to "--flag". A repeated option overwrites the earlier value.
        values_[std::string(name)] = args[++i];
      } else {
        return UsageError(fmt::format("{} needs a value", name));
      }
    } else {
      return UsageError(fmt::format("unknown option {}", name));
    }
  }
  return std::nullopt;
}

bool ArgumentParser::Has(std::string_view name) const { return values_.contains(name); }

std::string ArgumentParser::Value(std::string_view name, std::string_view otherwise) const {
  auto it = values_.find(name);
  return std::string(it == values_.end() ? otherwise : it->second);
}

int ArgumentParser::UsageError(std::string_view text) const {
  std::fprintf(stderr, "%s: %.*s\nTry '%s --help' for more information.\n", program_.c_str(),
               static_cast<int>(text.size()), text.data(), program_.c_str());
  return kExitUsage;
}

std::optional<int64_t> ArgumentParser::IntValue(std::string_view name, int64_t otherwise,
                                                int64_t min, int64_t max) const {
  // A missing option returns `otherwise` without checking it against the range.
  if (!Has(name)) return otherwise;
  auto value = ParseInt(Value(name));
  // For example, "11" with the range [1, 10] fails here, and so do "3x" and "", which don't parse
  // as numbers.
  if (value && *value >= min && *value <= max) return *value;
  UsageError(fmt::format("{} needs a whole number from {} to {}", name, min, max));
  return std::nullopt;
}

}  // namespace orra::base
