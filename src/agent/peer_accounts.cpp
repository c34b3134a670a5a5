/*
 * Resolves the peer's uid to a name, then accepts it only if the account API returns OK for it and
 * marks it non-system.
 */
#include "agent/peer_accounts.h"

#include "platform/acl.h"

namespace orra::agent {

std::optional<std::string> LocalAccountOfPeer(uid_t uid, platform::AccountApi& accounts) {
  auto name = platform::LookupAccountName(uid);
  if (!name) return std::nullopt;
  platform::AccountInfo info;
  if (accounts.UserGetInfo(*name, &info) != platform::kStatusOk || info.system) {
    return std::nullopt;
  }
  return *name;
}

}  // namespace orra::agent
