#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orra::platform {
namespace {

// Sets or clears one environment variable for a test and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

std::string NodeName() {
  utsname names{};
  uname(&names);
  return names.nodename;
}

// Nothing on Linux sets COMPUTERNAME: the host name stands in, in any letter case, while a
// value in the environment still wins.
TEST(ExpandStringTest, ComputerNameFallsBackToTheHostName) {
  ScopedEnv absent("COMPUTERNAME", nullptr);
  ScopedEnv known("ORRA_TEST_EXPAND", "X1");
  const std::string host = NodeName();
  ASSERT_FALSE(host.empty());
  const struct {
    const char* value;
    std::string want;
  } cases[] = {
      {"%COMPUTERNAME%-A", host + "-A"},
      {"%computername%", host},
      {"%ORRA_TEST_EXPAND%/%COMPUTERNAME%", "X1/" + host},
      {"%NO_SUCH_VARIABLE_X%-B", "%NO_SUCH_VARIABLE_X%-B"},
      {"50%-%COMPUTERNAME%", "50%-" + host},
  };
  for (const auto& c : cases) {
    auto expanded = ExpandString(c.value);
    ASSERT_TRUE(expanded) << c.value;
    EXPECT_EQ(*expanded, c.want) << c.value;
  }

  ScopedEnv set("COMPUTERNAME", "PC42");
  EXPECT_EQ(*ExpandString("%COMPUTERNAME%-A"), "PC42-A");
}

}  // namespace
}  // namespace orra::platform
