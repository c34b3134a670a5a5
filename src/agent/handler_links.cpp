/*
 * Carries out AgentHandlerLinks's longer methods. Each one hands a channel handler's request to
 * one of the services the object holds by reference. ListRandomUserIds keeps only the user ids of
 * the random database's rows. FindVerifierUsers picks its lookup by the kind of key: one direct
 * read per id, or a scan of every stored user with names compared in code.
 */
#include "agent/handler_links.h"

#include <algorithm>

#include "cloud/protocol/channels.h"
#include "update/update.h"
#include "vault/keys.h"

namespace orra::agent {

namespace protocol = cloud::protocol;

base::Error AgentHandlerLinks::DecryptMasterKey(std::string_view sealed) {
  return vault::DecryptMasterKey(master_key_, sealed);
}

// A failed listing returns its error; otherwise the ids come in the database's row order.
base::Result<std::vector<std::string>> AgentHandlerLinks::ListRandomUserIds() {
  ORRA_ASSIGN_OR_RETURN(std::vector<vault::db::RandomDbUserCtx> rows, random_db_.ListUsers());
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.UserID);
  return ids;
}

base::Result<std::vector<accounts::UserCtx>> AgentHandlerLinks::FindVerifierUsers(
    const std::vector<std::string>& keys, std::string_view idType) {
  std::vector<accounts::UserCtx> found;
  // No keys means an empty answer, without touching the store.
  if (keys.empty()) return found;
  if (idType == protocol::kIdTypeID) {
    // One lookup on the key column each: the cost follows the answer, not the stored users.
    found.reserve(keys.size());
    for (const std::string& id : keys) {
      auto row = store_.GetByUserID(id);
      if (row) {
        found.push_back(std::move(*row));
      } else if (!row.error().Is(vault::db::ErrUserNotFound())) {
        return base::Fail(row.error());
      }
    }
    return found;
  }
  // Names fold beyond what the engine's case-blind collation knows: compared here.
  ORRA_ASSIGN_OR_RETURN(std::vector<accounts::UserCtx> rows, store_.ListUsers());
  // Each stored row is added at most once, however many keys match it, and in the store's listing
  // order.
  for (accounts::UserCtx& row : rows) {
    if (std::ranges::any_of(
            keys, [&](const std::string& k) { return accounts::SameUsername(k, row.Username); })) {
      found.push_back(std::move(row));
    }
  }
  return found;
}

base::Result<bool> AgentHandlerLinks::IsExists(std::string_view name) {
  return accounts_.IsExists(name);
}

void AgentHandlerLinks::SyncUsers(const std::vector<accounts::UserCtx>& stored,
                                  const protocol::UserInfos& answer) {
  // The answer's parts are passed apart, with the id type telling the engine how the keys were
  // meant.
  sync_engine_.syncUsers(stored, answer.notFound, answer.forbidden, answer.users, answer.idType);
}

base::Error AgentHandlerLinks::SendUsers(const protocol::GetUsers& request) {
  return conversation_.BufferResponse(protocol::kChannelUser, request);
}

base::Error AgentHandlerLinks::Update(const protocol::DeviceUpgrade& u) {
  return update::Update(u.major, u.minor, u.hotfix, u.build_number, u.url, u.checksum);
}

}  // namespace orra::agent
