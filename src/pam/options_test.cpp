/*
 * Checks the defaults, checks that every known option is read, and checks that malformed values
 * are reported as unknown while leaving the defaults in place.
 */
#include "pam/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace orra::pam {
namespace {

// The vector's data() stands in for PAM's argv array.
ModuleOptions parse(std::vector<const char*> args) {
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(ParseOptionsTest, ReadsEveryOptionAndDefaultsTheRest) {
  const ModuleOptions none = parse({});
  EXPECT_EQ(none.socket, "");
  EXPECT_EQ(none.timeout, std::chrono::seconds(15));
  EXPECT_FALSE(none.debug);

  const ModuleOptions all =
      parse({"socket=/run/x.sock", "timeout=3", "debug", "use_first_pass", "try_first_pass"});
  EXPECT_EQ(all.socket, "/run/x.sock");
  EXPECT_EQ(all.timeout, std::chrono::seconds(3));
  EXPECT_TRUE(all.debug);
  EXPECT_TRUE(all.unknown.empty());
}

TEST(ParseOptionsTest, KeepsBadAndUnknownArgumentsForTheLogAndTheDefaults) {
  const ModuleOptions options =
      parse({"timeout=0", "timeout=-1", "timeout=abc", "timeout=999999", "socket=", "nosuch"});
  EXPECT_EQ(options.timeout, std::chrono::seconds(15));
  EXPECT_EQ(options.socket, "");
  EXPECT_EQ(options.unknown, (std::vector<std::string>{"timeout=0", "timeout=-1", "timeout=abc",
                                                       "timeout=999999", "socket=", "nosuch"}));
}

}  // namespace
}  // namespace orra::pam
