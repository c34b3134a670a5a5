#include "directory/handlers.h"

#include <algorithm>
#include <atomic>

#include "accounts/local_accounts.h"
#include "activity/activity.h"
#include "base/json.h"
#include "cloud/conversation.h"
#include "cloud/protocol/channels.h"
#include "core/device_status.h"
#include "directory/directory_log.h"
#include "directory/quit_manager.h"
#include "directory/sync_engine.h"
#include "update/update.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/keys.h"

namespace orra::directory {
namespace {

namespace protocol = cloud::protocol;
using core::FlagDeviceStatusReady;
using core::FlagMasterKeyReady;
using core::FlagVerifierDbReady;

class AgentHandlerEnv : public HandlerEnv {
 public:
  std::string GetDeviceStatus() override { return core::GetDeviceStatus(); }
  base::Error SetDeviceStatus(std::string_view status) override {
    return core::SetDeviceStatus(status);
  }
  core::FlagWatcher& Flags() override { return core::agentFlags(); }
  base::Error DecryptMasterKey(std::string_view sealed) override {
    return vault::DecryptMasterKey(sealed);
  }
  void AddAgentApproved() override { activity::AddAgentApproved(); }
  base::Error Track() override { return directory::Track(); }
  void DoQuit() override { directory::DoQuit(); }
  base::Error DeleteAllRandomUsers() override {
    return vault::db::SharedRandomDb().DeleteAllUsers();
  }
  base::Result<std::vector<std::string>> ListRandomUserIds() override {
    ORRA_ASSIGN_OR_RETURN(std::vector<vault::db::RandomDbUserCtx> rows,
                          vault::db::SharedRandomDb().ListUsers());
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.UserID);
    return ids;
  }
  base::Error DestroyVerifierDb() override { return vault::db::DestroyVerifierDb(); }
  base::Result<std::vector<accounts::UserCtx>> FindVerifierUsers(
      const std::vector<std::string>& keys, std::string_view idType) override {
    std::vector<accounts::UserCtx> found;
    if (keys.empty()) return found;
    if (idType == protocol::kIdTypeID) {
      // One lookup on the key column each: the cost follows the answer, not the stored users.
      for (const std::string& id : keys) {
        auto row = store().GetByUserID(id);
        if (row) {
          found.push_back(std::move(*row));
        } else if (!row.error().Is(vault::db::ErrUserNotFound())) {
          return base::Fail(row.error());
        }
      }
      return found;
    }
    // Names fold beyond what the engine's case-blind collation knows: compared here.
    ORRA_ASSIGN_OR_RETURN(std::vector<accounts::UserCtx> rows, store().ListUsers());
    for (accounts::UserCtx& row : rows) {
      if (std::ranges::any_of(keys, [&](const std::string& k) {
            return accounts::SameUsername(k, row.Username);
          })) {
        found.push_back(std::move(row));
      }
    }
    return found;
  }
  base::Result<accounts::UserCtx> GetVerifierUser(const std::string& user_id) override {
    return store().GetByUserID(user_id);
  }
  base::Result<bool> IsExists(std::string_view name) override {
    return accounts::LocalAccounts().IsExists(name);
  }
  void SyncUsers(const std::vector<accounts::UserCtx>& stored,
                 const protocol::UserInfos& answer) override {
    syncUsers(stored, answer.notFound, answer.forbidden, answer.users, answer.idType);
  }
  base::Error SendUsers(const protocol::GetUsers& request) override {
    return cloud::SharedConversation().BufferResponse(protocol::kChannelUser, request);
  }
  void CloseConnection() override { cloud::SharedConversation().Close().IgnoreError(); }
  base::Error Update(const protocol::DeviceUpgrade& u) override {
    return update::Update(u.major, u.minor, u.hotfix, u.build_number, u.url, u.checksum);
  }

 private:
  static DbUserStore& store() {
    static DbUserStore s(vault::db::SharedRandomDb(), [] { return vault::db::SharedVerifierDb(); });
    return s;
  }
};

std::atomic<HandlerEnv*> testEnv{nullptr};

HandlerEnv& Env() { return CurrentHandlerEnv(); }

// Parses the payload into T; a failure is logged with `what` and gives nothing.
template <typename T>
std::optional<T> parse(std::string_view payload, std::string_view what) {
  base::Result<T> record = base::json::Decode<T>(payload);
  if (!record) {
    ORRA_ERROR(HandlerLog(), fmt::runtime(what), record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

void runSync(ISyncService* sync, std::string_view failure) {
  if (sync == nullptr) return;
  if (base::Error err = sync->SyncUser(false); err.failed()) {
    ORRA_ERROR(HandlerLog(), "{}, {}", failure, err);
  }
}

}  // namespace

HandlerEnv& CurrentHandlerEnv() {
  static AgentHandlerEnv agent;
  HandlerEnv* env = testEnv.load();
  return env != nullptr ? *env : agent;
}

ScopedHandlerEnvForTesting::ScopedHandlerEnvForTesting(HandlerEnv& env)
    : previous_(testEnv.exchange(&env)) {}

ScopedHandlerEnvForTesting::~ScopedHandlerEnvForTesting() { testEnv.store(previous_); }

void Dummy::Handle(std::string_view) { ORRA_DEBUG(HandlerLog(), "Handle Dummy"); }

void Command::Handle(std::string_view payload) {
  parse<protocol::CommandMessage>(payload, "Fail to parse command: {}");
}

void DeviceMetaKey::Handle(std::string_view payload) {
  auto message =
      parse<protocol::DeviceMetaKeyMessage>(payload, "Fail to parse device meta key: {}");
  if (!message) return;
  if (base::Error err = Env().DecryptMasterKey(message->key); err.failed()) {
    ORRA_ERROR(HandlerLog(), "DecryptMasterKey failed: {}", err);
    return;
  }
  Env().Flags().Set({FlagMasterKeyReady});
  ORRA_INFO(HandlerLog(), "master key ready");
}

void cleanUpDb() {
  if (base::Error err = Env().DeleteAllRandomUsers(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "RandomDb DeleteAllUsers ({})", err);
  }
  if (base::Error err = Env().DestroyVerifierDb(); err.failed()) {
    ORRA_ERROR(HandlerLog(), "db.DestroyVerifierDb ({})", err);
    return;
  }
  Env().Flags().Unset({FlagVerifierDbReady});
}

void DeviceStatus::Handle(std::string_view payload) {
  auto message = parse<protocol::DeviceStatusMessage>(payload, "Fail to parse device status: {}");
  if (!message) return;
  std::string status = message->status;
  if (status == "updated" || status == "non-updated") {
    if (Env().GetDeviceStatus() != core::status::kApproved) Env().AddAgentApproved();
    if (base::Error err = Env().Track(); err.failed()) {
      ORRA_ERROR(HandlerLog(), "quit_manager.Track failed {}", err);
    }
    status = core::status::kApproved;
  } else if (status == "console-removed") {
    Env().DoQuit();
    cleanUpDb();
    status = core::status::kRemoved;
  }
  if (base::Error err = Env().SetDeviceStatus(status); err.failed()) {
    ORRA_ERROR(HandlerLog(), "Fail to SetDeviceStatus: {}", err);
    return;
  }
  Env().Flags().Set({FlagDeviceStatusReady});
}

void DeviceUpgrade::Handle(std::string_view payload) {
  auto message = parse<protocol::DeviceUpgrade>(payload, "Fail to parse device upgrade: {}");
  if (!message) return;
  if (!update::UpdatesAllowed()) {
    ORRA_INFO(HandlerLog(), "deviceUpgrade to build {} not installed: update_policy is not 'auto'",
              message->build_number);
    return;
  }
  if (base::Error err = Env().Update(*message); err.failed()) {
    ORRA_ERROR(HandlerLog(), "Failed to update, {}", err);
  }
}

void setDeviceStatusAndDoQuit(const std::string& status) {
  if (base::Error err = Env().SetDeviceStatus(status); err.failed()) {
    ORRA_ERROR(HandlerLog(), "SetDeviceStatus: {}", err);
  } else {
    Env().Flags().Set({FlagDeviceStatusReady});
  }
  Env().DoQuit();
}

void Error::Handle(std::string_view payload) {
  auto message = parse<protocol::ErrorMessage>(payload, "Fail to parse error: {}");
  if (!message) return;
  switch (message->code) {
    case 3:
      setDeviceStatusAndDoQuit(std::string(core::status::kRemoved));
      cleanUpDb();
      Env().CloseConnection();
      break;
    case 4:
      setDeviceStatusAndDoQuit(std::string(core::status::kDeviceUuidDuplicated));
      cleanUpDb();
      Env().CloseConnection();
      break;
    case 5:
      setDeviceStatusAndDoQuit(std::string(core::status::kRestricted));
      break;
    default:
      ORRA_WARN(HandlerLog(), "Unknown error code: {}", message->code);
  }
}

void GroupChange::Handle(std::string_view payload) {
  if (!parse<protocol::GroupChangeMessage>(payload, "Fail to parse group change: {}")) return;
  runSync(SyncService.get(), "Fail to do Sync");
}

bool hasCommonInDB(const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  auto stored = Env().ListRandomUserIds();
  if (!stored) {
    ORRA_ERROR(HandlerLog(), "Fail to list users, {}", stored.error());
    return true;
  }
  return std::ranges::any_of(
      *stored, [&](const std::string& id) { return std::ranges::find(ids, id) != ids.end(); });
}

void LicenseChanged::Handle(std::string_view payload) {
  auto message =
      parse<protocol::LicenseChangedMessage>(payload, "Fail to parse license change: {}");
  if (!message) return;
  if (!message->assigned_list.empty() || hasCommonInDB(message->unassigned_list)) {
    runSync(SyncService.get(), "Fail to do Sync");
    if (FetchAssigned && !message->assigned_list.empty()) {
      protocol::GetUsers request{{}, std::string(protocol::kIdTypeID)};
      for (const std::string& id : message->assigned_list) request.users.push_back({id, 0});
      if (base::Error err = Env().SendUsers(request); err.failed())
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
  if (action == "remove" || action == "approve" || action == "restrict" || action == "unrestrict") {
    Env().CloseConnection();
  } else if (action == "fullsync") {
    if (Env().Flags().Get(FlagVerifierDbReady)) {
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
  for (const protocol::UserInfo& user : answer->users) {
    if (!user.license) {
      removed.push_back(answer->idType == protocol::kIdTypeUsername ? user.username : user.id);
    }
  }
  auto stored = Env().FindVerifierUsers(removed, answer->idType);
  if (!stored) {
    ORRA_ERROR(HandlerLog(), "fail to ListUsers ({})", stored.error());
    return;
  }
  Env().SyncUsers(*stored, *answer);
}

void UserChange::Handle(std::string_view payload) {
  auto message = parse<protocol::UserChangeMessage>(payload, "Fail to parse user change: {}");
  if (!message) return;
  protocol::GetUsers request;
  auto row = Env().GetVerifierUser(message->id);
  if (row) {
    request = {{{row->UserID, row->Version}}, std::string(protocol::kIdTypeID)};
  } else if (row.error().Is(vault::db::ErrUserNotFound())) {
    if (accounts::SameUsername(message->username, accounts::kGuestAccount)) return;
    auto present = Env().IsExists(message->username);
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
  if (base::Error err = Env().SendUsers(request); err.failed()) {
    ORRA_ERROR(HandlerLog(), "Failed to buffer response '{}'", err);
  }
}

}  // namespace orra::directory
