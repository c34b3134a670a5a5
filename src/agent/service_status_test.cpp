/*
 * Checks the status line against a table of cases: the singular only for exactly one user, a count
 * of zero still shown, the count left out when unknown, and the fallback text for an empty device
 * status.
 */
#include "agent/service_status.h"

#include <gtest/gtest.h>

namespace orra::agent {
namespace {

TEST(ServiceStatusTextTest, NamesStatusConnectionAndUsers) {
  const struct {
    std::string device_status;
    bool online;
    std::optional<int64_t> users;
    std::string text;
  } cases[] = {
      {"approved", true, 2, "approved, online, 2 users"},
      {"approved", false, 1, "approved, offline, 1 user"},
      {"approved", true, 0, "approved, online, 0 users"},
      {"staged", true, std::nullopt, "staged, online"},
      {"", false, std::nullopt, "no device status, offline"},
  };
  for (const auto& c : cases) {
    StatusSnapshot snapshot;
    snapshot.device_status = c.device_status;
    snapshot.online = c.online;
    snapshot.cached_users = c.users;
    EXPECT_EQ(ServiceStatusText(snapshot), c.text);
  }
}

}  // namespace
}  // namespace orra::agent
