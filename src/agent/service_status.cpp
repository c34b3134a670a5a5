#include "agent/service_status.h"

#include <fmt/format.h>

namespace orra::agent {

std::string ServiceStatusText(const StatusSnapshot& snapshot) {
  std::string text = fmt::format(
      "{}, {}", snapshot.device_status.empty() ? "no device status" : snapshot.device_status,
      snapshot.online ? "online" : "offline");
  // The count is known only while the verifier database is open.
  if (snapshot.cached_users) {
    text +=
        fmt::format(", {} user{}", *snapshot.cached_users, *snapshot.cached_users == 1 ? "" : "s");
  }
  return text;
}

}  // namespace orra::agent
