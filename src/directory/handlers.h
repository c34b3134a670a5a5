#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/route_map.h"
#include "directory/sync_service.h"

namespace orra::directory {

// The handlers of the cloud's channels. Each parses its payload (a parse failure is logged and
// the message dropped) and acts; none returns anything. The connection supervisor installs
// them in its route maps; they run on the conversation's dispatch thread, one at a time.

using Handler = cloud::MessageHandlerInterface;

// Placeholder for a channel the current device status does not serve.
class Dummy : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class Command : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class DeviceMetaKey : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class DeviceStatus : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class DeviceUpgrade : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class Error : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class User : public Handler {
 public:
  void Handle(std::string_view payload) override;
};

class UserChange : public Handler {
 public:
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

class LicenseChanged : public Handler {
 public:
  explicit LicenseChanged(std::shared_ptr<ISyncService> sync_service)
      : SyncService(std::move(sync_service)) {}
  void Handle(std::string_view payload) override;

  std::shared_ptr<ISyncService> SyncService;
};

class NotifyDevice : public Handler {
 public:
  explicit NotifyDevice(std::shared_ptr<ISyncService> sync_service = nullptr)
      : SyncService(std::move(sync_service)) {}
  void Handle(std::string_view payload) override;

  std::shared_ptr<ISyncService> SyncService;
};

// Stores the status (setting FlagDeviceStatusReady on success), then runs DoQuit either way.
void setDeviceStatusAndDoQuit(const std::string& status);
// Empties the random-key users and destroys the verifier database (clearing
// FlagVerifierDbReady on success).
void cleanUpDb();

}  // namespace orra::directory
