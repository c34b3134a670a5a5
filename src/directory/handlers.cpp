/*
 * Handles cloud messages. Most handlers decode a JSON payload first and drop the message, after
 * logging, when decoding fails. They act through links_ (device status, flags, the verifier and
 * random-user databases, the connection, quitting and user requests) and through SyncService for
 * full user syncs. A status is marked ready with FlagDeviceStatusReady only after it has been
 * stored. Messages about users lead either to a sync or to a GetUsers request that names users by
 * ID or by username.
 */
#include "directory/handlers.h"

#include <algorithm>

#include "accounts/local_accounts.h"
#include "base/json.h"
#include "cloud/protocol/channels.h"
#include "core/device_status.h"
#include "directory/directory_log.h"
#include "update/update.h"
#include "vault/db/verifier_db.h"

namespace orra::directory {
namespace {

namespace protocol = cloud::protocol;
using core::FlagDeviceStatusReady;
using core::FlagMasterKeyReady;
using core::FlagVerifierDbReady;

// Parses the payload into T; a failure is logged with `what` and gives nothing.
template <typename T>
std::optional<T> parse(std::string_view payload, std::string_view what) {
  // `what` is a format string chosen at run time with one placeholder for the error, hence
  // fmt::runtime.
  base::Result<T> record = base::json::Decode<T>(payload);
  if (!record) {
    ORRA_ERROR(HandlerLog(), fmt::runtime(what), record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

// A null sync service skips the sync without logging. A sync failure is logged with `failure` and
// is not passed on.
void runSync(ISyncService* sync, std::string_view failure) {
  if (sync == nullptr) return;
  if (base::Error err = sync->SyncUser(false); err.failed()) {
    ORRA_ERROR(HandlerLog(), "{}, {}", failure, err);
  }
}

}  // namespace

void Dummy::Handle(std::string_view) { ORRA_DEBUG(HandlerLog(), "Handle Dummy"); }

void Command::Handle(std::string_view payload) {
  parse<protocol::CommandMessage>(payload, "Fail to parse command: {}");
}

void DeviceMetaKey::Handle(std::string_view payload) {
  auto message =
      parse<protocol::DeviceMetaKeyMessage>(payload, "Fail to parse device meta key: {}");
  if (!message) return;
  // FlagMasterKeyReady is set only once the key has decrypted.
  if (base::Error err = links_.DecryptMasterKey(message->key); err.failed()) {
    ORRA_ERROR(HandlerLog(), "DecryptMasterKey failed: {}", err);
    return;
  }
  links_.Flags().Set({FlagMasterKeyReady});
  ORRA_INFO(HandlerLog(), "master key ready");
}

void cleanUpDb(HandlerLinks& links) {
  // A failure to delete the random users is logged, and the verifier DB is still destroyed.
  if (base::Error err = links.DeleteAllRandomUsers(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "RandomDb DeleteAllUsers ({})", err);
  }
  // FlagVerifierDbReady stays set when the destroy fails; it is cleared only on success.
  if (base::Error err = links.DestroyVerifierDb(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "db.DestroyVerifierDb ({})", err);
    return;
  }
  links.Flags().Unset({FlagVerifierDbReady});
}

void DeviceStatus::Handle(std::string_view payload) {
  auto message = parse<protocol::DeviceStatusMessage>(payload, "Fail to parse device status: {}");
  if (!message) return;
  std::string status = message->status;
  // "updated" and "non-updated" are both stored as approved. AddAgentApproved runs only when the
  // stored status is not yet approved. A Track failure does not stop the status update.
  if (status == "updated" || status == "non-updated") {
    if (links_.GetDeviceStatus() != core::status::kApproved) links_.AddAgentApproved();
    if (base::Error err = links_.Track(); err.failed()) {
      ORRA_ERROR(HandlerLog(), "quit_manager.Track failed {}", err);
    }
    status = core::status::kApproved;
  } else if (status == "console-removed") {
    links_.DoQuit();
    cleanUpDb(links_);
    status = core::status::kRemoved;
  }
  if (base::Error err = links_.SetDeviceStatus(status); err.failed()) {
    ORRA_ERROR(HandlerLog(), "Fail to SetDeviceStatus: {}", err);
    return;
  }
  links_.Flags().Set({FlagDeviceStatusReady});
}

void DeviceUpgrade::Handle(std::string_view payload) {
  auto message = parse<protocol::DeviceUpgrade>(payload, "Fail to parse device upgrade: {}");
  if (!message) return;
  // When updates are not allowed, Update is never called and the message only logs the skipped
  // build.
  if (!update::UpdatesAllowed()) {
    ORRA_INFO(HandlerLog(), "deviceUpgrade to build {} not installed: update_policy is not 'auto'",
              message->build_number);
    return;
  }
  if (base::Error err = links_.Update(*message); err.failed()) {
    ORRA_ERROR(HandlerLog(), "Failed to update, {}", err);
  }
}

// DoQuit runs even when storing the status fails; only the ready flag depends on that store.
void setDeviceStatusAndDoQuit(HandlerLinks& links, const std::string& status) {
  if (base::Error err = links.SetDeviceStatus(status); err.failed()) {
    ORRA_ERROR(HandlerLog(), "SetDeviceStatus: {}", err);
  } else {
    links.Flags().Set({FlagDeviceStatusReady});
  }
  links.DoQuit();
}

void Error::Handle(std::string_view payload) {
  auto message = parse<protocol::ErrorMessage>(payload, "Fail to parse error: {}");
  if (!message) return;
  // Codes 3 and 4 store their status, quit, clean the databases and close the connection. Code 5
  // stores its status and quits but keeps both. Any other code is only logged.
  switch (message->code) {
    case 3:
      setDeviceStatusAndDoQuit(links_, std::string(core::status::kRemoved));
      cleanUpDb(links_);
      links_.CloseConnection();
      break;
    case 4:
      setDeviceStatusAndDoQuit(links_, std::string(core::status::kDeviceUuidDuplicated));
      cleanUpDb(links_);
      links_.CloseConnection();
      break;
    case 5:
      setDeviceStatusAndDoQuit(links_, std::string(core::status::kRestricted));
      break;
    default:
      ORRA_WARN(HandlerLog(), "Unknown error code: {}", message->code);
  }
}

void GroupChange::Handle(std::string_view payload) {
  // Only a payload that decodes triggers the sync.
  if (!parse<protocol::GroupChangeMessage>(payload, "Fail to parse group change: {}")) return;
  runSync(SyncService.get(), "Fail to do Sync");
}

// Empty ids return false without querying. A listing failure counts as a match, so the caller
// syncs instead of skipping.
bool hasCommonInDB(HandlerLinks& links, const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  auto stored = links.ListRandomUserIds();
  if (!stored) {
    ORRA_ERROR(HandlerLog(), "Fail to list users, {}", stored.error());
    return true;
  }
  // Each stored id is looked up linearly in ids.
  return std::ranges::any_of(
      *stored, [&](const std::string& id) { return std::ranges::find(ids, id) != ids.end(); });
}

void LicenseChanged::Handle(std::string_view payload) {
  auto message =
      parse<protocol::LicenseChangedMessage>(payload, "Fail to parse license change: {}");
  if (!message) return;
  // Example: with assigned empty and unassigned {"u1"}, where "u1" is stored, this syncs but sends
  // no GetUsers request, because assigned is empty.
  if (!message->assigned_list.empty() || hasCommonInDB(links_, message->unassigned_list)) {
    runSync(SyncService.get(), "Fail to do Sync");
    if (FetchAssigned && !message->assigned_list.empty()) {
      // Assigned users are requested by ID with version 0.
      protocol::GetUsers request{{}, std::string(protocol::kIdTypeID)};
      for (const std::string& id : message->assigned_list) request.users.push_back({id, 0});
      if (base::Error err = links_.SendUsers(request); err.failed())
        ORRA_ERROR(HandlerLog(), "Failed to buffer response '{}'", err);
    }
    return;
  }
  ORRA_INFO(HandlerLog(), "license change event, nothing to do");
}

void NotifyDevice::Handle(std::string_view payload) {
  auto message = parse<protocol::NotifyDeviceMessage>(payload, "Fail to parse notify device: {}");
  if (!message) return;
  const std::string& action = message->action;
  // These four actions only drop the connection.
  if (action == "remove" || action == "approve" || action == "restrict" || action == "unrestrict") {
    links_.CloseConnection();
  } else if (action == "fullsync") {
    // A fullsync is skipped with a warning while FlagVerifierDbReady is unset.
    if (links_.Flags().Get(FlagVerifierDbReady)) {
      runSync(SyncService.get(), "Fail to do Sync3");
    } else {
      ORRA_WARN(HandlerLog(), "verifier DB not ready, no fullsync");
    }
  } else {
    ORRA_WARN(HandlerLog(), "Unknown notify action: {}", action);
  }
}

void User::Handle(std::string_view payload) {
  auto answer = parse<protocol::UserInfos>(payload, "fail to parse user ({})");
  if (!answer) return;
  // The sync needs the stored rows of the users it removes only: those the cloud did not find,
  // forbade or left without a licence. A sign-in's answer names none of them, so it costs the
  // same whatever the number of stored users.
  std::vector<std::string> removed = answer->notFound;
  removed.insert(removed.end(), answer->forbidden.begin(), answer->forbidden.end());
  // An unlicensed user is named by username or by ID to match the answer's idType, which is the
  // same key FindVerifierUsers receives.
  for (const protocol::UserInfo& user : answer->users) {
    if (!user.license) {
      removed.push_back(answer->idType == protocol::kIdTypeUsername ? user.username : user.id);
    }
  }
  auto stored = links_.FindVerifierUsers(removed, answer->idType);
  if (!stored) {
    ORRA_ERROR(HandlerLog(), "fail to ListUsers ({})", stored.error());
    return;
  }
  links_.SyncUsers(*stored, *answer);
}

void UserChange::Handle(std::string_view payload) {
  auto message = parse<protocol::UserChangeMessage>(payload, "Fail to parse user change: {}");
  if (!message) return;
  protocol::GetUsers request;
  auto row = links_.GetVerifierUser(message->id);
  if (row) {
    // A stored user is requested by ID with its stored version.
    request = {{{row->UserID, row->Version}}, std::string(protocol::kIdTypeID)};
  } else if (row.error().Is(vault::db::ErrUserNotFound())) {
    if (accounts::SameUsername(message->username, accounts::kGuestAccount)) return;
    auto present = links_.IsExists(message->username);
    if (!present) {
      ORRA_ERROR(HandlerLog(), "user IsExists failed {}", present.error());
      return;
    }
    if (!*present) return;
    request = {{{message->username, 0}}, std::string(protocol::kIdTypeUsername)};
  } else {
    ORRA_ERROR(HandlerLog(), "GetByUserID failed {}", row.error());
    return;
  }
  if (base::Error err = links_.SendUsers(request); err.failed()) {
    ORRA_ERROR(HandlerLog(), "Failed to buffer response '{}'", err);
  }
}

}  // namespace orra::directory
