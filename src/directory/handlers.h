#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/user.h"
#include "base/error.h"
#include "cloud/protocol/payloads.h"
#include "cloud/route_map.h"
#include "core/flags.h"
#include "directory/sync_service.h"

namespace orra::directory {

// The handlers of the cloud's channels. Each parses its payload (a parse failure is logged and
// the message dropped) and acts; none returns anything. The connection supervisor installs
// them in its route maps; they run on the conversation's dispatch thread, one at a time.

using Handler = cloud::MessageHandlerInterface;

// Everything the handlers act on outside themselves: the agent passes the process's own
// objects, a test its fakes.
class HandlerLinks {
 public:
  virtual ~HandlerLinks() = default;

  virtual std::string GetDeviceStatus() = 0;
  virtual base::Error SetDeviceStatus(std::string_view status) = 0;
  virtual core::FlagWatcher& Flags() = 0;
  virtual base::Error DecryptMasterKey(std::string_view sealed) = 0;
  virtual void AddAgentApproved() = 0;
  virtual base::Error Track() = 0;
  virtual void DoQuit() = 0;
  virtual base::Error DeleteAllRandomUsers() = 0;
  virtual base::Result<std::vector<std::string>> ListRandomUserIds() = 0;
  virtual base::Error DestroyVerifierDb() = 0;
  // The stored rows that `keys` name: user ids when `idType` is "ID", else user names (compared
  // as SameUsername does). None for no keys.
  virtual base::Result<std::vector<accounts::UserCtx>> FindVerifierUsers(
      const std::vector<std::string>& keys, std::string_view idType) = 0;
  // ErrUserNotFound when there is no row of the id.
  virtual base::Result<accounts::UserCtx> GetVerifierUser(const std::string& user_id) = 0;
  virtual base::Result<bool> IsExists(std::string_view name) = 0;
  virtual void SyncUsers(const std::vector<accounts::UserCtx>& stored,
                         const cloud::protocol::UserInfos& answer) = 0;
  virtual base::Error SendUsers(const cloud::protocol::GetUsers& request) = 0;
  virtual void CloseConnection() = 0;
  virtual base::Error Update(const cloud::protocol::DeviceUpgrade& upgrade) = 0;
};

// A handler that acts through the links it was built with.
class LinkedHandler : public Handler {
 public:
  explicit LinkedHandler(HandlerLinks& links) : links_(links) {}

 protected:
  HandlerLinks& links_;
};

// Placeholder for a channel the current device status does not serve.
class Dummy : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class Command : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class DeviceMetaKey : public LinkedHandler {
 public:
  using LinkedHandler::LinkedHandler;
  void Handle(std::string_view payload) override;
};

class DeviceStatus : public LinkedHandler {
 public:
  using LinkedHandler::LinkedHandler;
  void Handle(std::string_view payload) override;
};

class DeviceUpgrade : public LinkedHandler {
 public:
  using LinkedHandler::LinkedHandler;
  void Handle(std::string_view payload) override;
};

class Error : public LinkedHandler {
 public:
  using LinkedHandler::LinkedHandler;
  void Handle(std::string_view payload) override;
};

class User : public LinkedHandler {
 public:
  using LinkedHandler::LinkedHandler;
  void Handle(std::string_view payload) override;
};

class UserChange : public LinkedHandler {
 public:
  using LinkedHandler::LinkedHandler;
  void Handle(std::string_view payload) override;
};

// The handlers that start a sync hold the service that runs it; null only for NotifyDevice in
// the start-up phases, where no sync may start.
class GroupChange : public Handler {
 public:
  explicit GroupChange(std::shared_ptr<ISyncService> sync_service)
      : SyncService(std::move(sync_service)) {}
  void Handle(std::string_view payload) override;

  std::shared_ptr<ISyncService> SyncService;
};

class LicenseChanged : public LinkedHandler {
 public:
  // `fetchAssigned`: also ask for the newly assigned users by id, so that the ones without a
  // local account are stored for their first sign-in (directory sign-in on Linux).
  LicenseChanged(HandlerLinks& links, std::shared_ptr<ISyncService> sync_service,
                 bool fetchAssigned = false)
      : LinkedHandler(links), SyncService(std::move(sync_service)), FetchAssigned(fetchAssigned) {}
  void Handle(std::string_view payload) override;

  std::shared_ptr<ISyncService> SyncService;
  bool FetchAssigned;
};

class NotifyDevice : public LinkedHandler {
 public:
  explicit NotifyDevice(HandlerLinks& links, std::shared_ptr<ISyncService> sync_service = nullptr)
      : LinkedHandler(links), SyncService(std::move(sync_service)) {}
  void Handle(std::string_view payload) override;

  std::shared_ptr<ISyncService> SyncService;
};

// Stores the status (setting FlagDeviceStatusReady on success), then runs DoQuit either way.
void setDeviceStatusAndDoQuit(HandlerLinks& links, const std::string& status);
// Empties the random-key users and destroys the verifier database (clearing
// FlagVerifierDbReady on success).
void cleanUpDb(HandlerLinks& links);

}  // namespace orra::directory

namespace orra::directory {

// True when any id names a user of the random-key database (also when they cannot be listed,
// so that a sync runs); false for no ids.
bool hasCommonInDB(HandlerLinks& links, const std::vector<std::string>& ids);

}  // namespace orra::directory
