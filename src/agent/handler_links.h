/*
 * Declares AgentHandlerLinks, the directory::HandlerLinks the running agent hands to its cloud
 * channel handlers. It holds references only: it owns none of the services, so each one passed to
 * the constructor must outlive it. Most overrides forward to a single member inline and return its
 * result. The ones needing a loop, a type conversion or a free function are declared here and
 * defined out of line.
 */
#pragma once

// The cloud channel handlers' links in the running agent: the objects the wiring gives it (the
// databases, the sync, the quit procedure, the device status, the flags, the local accounts, the
// master key) and the installer update.

#include "accounts/user.h"
#include "activity/activity.h"
#include "cloud/conversation.h"
#include "core/device_status.h"
#include "core/flags.h"
#include "directory/handlers.h"
#include "directory/quit_manager.h"
#include "directory/sync_engine.h"
#include "directory/user_store.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/protector.h"

namespace orra::agent {

class AgentHandlerLinks : public directory::HandlerLinks {
 public:
  // Only stores the references; nothing is called or checked while constructing.
  AgentHandlerLinks(vault::db::randomDb& random_db, vault::db::VerifierDbSlot& verifier_db,
                    directory::UserStore& store, directory::SyncEngine& sync_engine,
                    directory::QuitManagerService& quit, cloud::conversation& conversation,
                    activity::ActivityCache& activity, core::FlagWatcher& flags,
                    core::DeviceStatusStore& device_status, accounts::UserInterface& accounts,
                    vault::Protector& master_key)
      : random_db_(random_db),
        verifier_db_(verifier_db),
        store_(store),
        sync_engine_(sync_engine),
        quit_(quit),
        conversation_(conversation),
        activity_(activity),
        flags_(flags),
        device_status_(device_status),
        accounts_(accounts),
        master_key_(master_key) {}

  // The status text is whatever the device status store holds, read and written straight through.
  std::string GetDeviceStatus() override { return device_status_.Get(); }
  base::Error SetDeviceStatus(std::string_view status) override {
    return device_status_.Set(status);
  }
  core::FlagWatcher& Flags() override { return flags_; }
  base::Error DecryptMasterKey(std::string_view sealed) override;
  // Counts an approval in the activity cache; no error can come back.
  void AddAgentApproved() override { activity_.AddAgentApproved(); }
  base::Error Track() override { return quit_.Track(); }
  void DoQuit() override { quit_.DoQuit(); }
  // Wipes every row of the random database at once.
  base::Error DeleteAllRandomUsers() override { return random_db_.DeleteAllUsers(); }
  base::Result<std::vector<std::string>> ListRandomUserIds() override;
  // Destroys the verifier database through its slot.
  base::Error DestroyVerifierDb() override { return verifier_db_.Destroy(); }
  base::Result<std::vector<accounts::UserCtx>> FindVerifierUsers(
      const std::vector<std::string>& keys, std::string_view idType) override;
  // Answers from the user store by user id.
  base::Result<accounts::UserCtx> GetVerifierUser(const std::string& user_id) override {
    return store_.GetByUserID(user_id);
  }
  // Answers from the local accounts interface, out of line.
  base::Result<bool> IsExists(std::string_view name) override;
  void SyncUsers(const std::vector<accounts::UserCtx>& stored,
                 const cloud::protocol::UserInfos& answer) override;
  base::Error SendUsers(const cloud::protocol::GetUsers& request) override;
  // Any error from closing the conversation is dropped; callers cannot see it.
  void CloseConnection() override { conversation_.Close().IgnoreError(); }
  // Passes the upgrade's version parts, URL and checksum to the installer update.
  base::Error Update(const cloud::protocol::DeviceUpgrade& upgrade) override;

 private:
  // References are bound once at construction and never reseated, so every call reaches the same
  // services.
  vault::db::randomDb& random_db_;
  vault::db::VerifierDbSlot& verifier_db_;
  directory::UserStore& store_;
  directory::SyncEngine& sync_engine_;
  directory::QuitManagerService& quit_;
  cloud::conversation& conversation_;
  activity::ActivityCache& activity_;
  core::FlagWatcher& flags_;
  core::DeviceStatusStore& device_status_;
  accounts::UserInterface& accounts_;
  vault::Protector& master_key_;
};

}  // namespace orra::agent
