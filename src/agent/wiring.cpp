/*
 * Builds the agent's process-wide objects, each on the first call of its accessor, and wires them
 * together by calling the other accessors from constructor arguments and callbacks. Most are heap
 * objects bound to a function-local static reference and never deleted. The directory users,
 * snapshot writer and first sign-in objects are plain function-local statics, and the sync service
 * is a static shared pointer. Objects are built in order of first use, so asking for the handler
 * links can build the sync engine, which can build the user store, activity cache and login
 * manager. The device signature is kept in a mutex-guarded slot: CheckDeviceSignature writes it
 * and ProcessDeviceSignature copies it out.
 */
#include "agent/wiring.h"

#include <chrono>

#include "accounts/directory_signin.h"
#include "accounts/local_accounts.h"
#include "activity/events.h"
#include "agent/handler_links.h"
#include "base/mutex.h"
#include "base/text.h"
#include "cloud/protocol/channels.h"
#include "core/config.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/stop.h"
#include "core/syslock.h"
#include "device/facts.h"
#include "log/report_clock.h"
#include "logon/protocol/ipc_log.h"
#include "platform/new_account.h"
#include "vault/db/activity_db.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/keys.h"

namespace orra::agent {
namespace {

// Trims the configured account backend setting and maps it to an account files folder. A non-empty
// folder means the ids are read from those files; an empty one means only names are known.
base::Result<accounts::LocalIds> localIds() {
  auto setting = core::GetConfig(accounts::kConfigAccountBackend);
  const std::string etc =
      accounts::AccountFilesFolder(setting ? base::TrimSpace(*setting) : std::string_view());
  if (!etc.empty()) return accounts::ReadLocalIds(etc);
  // A simulated machine has names only.
  accounts::LocalIds ids;
  // A failure to list the local accounts is returned as this function's error.
  ORRA_ASSIGN_OR_RETURN(std::vector<std::string> names, ProcessLocalAccounts().accounts().List());
  ids.user_names.insert(names.begin(), names.end());
  return ids;
}

// Queues a user query; dropped for want of a connection is no success: it must be made again.
base::Error sendUsersOrFail(const cloud::protocol::GetUsers& request) {
  ORRA_ASSIGN_OR_RETURN(const cloud::Buffered outcome, ProcessConversation().BufferResponseOutcome(
                                                           cloud::protocol::kChannelUser, request));
  // Every outcome other than kDropped counts as sent; an error from buffering itself has already
  // been returned above.
  if (outcome == cloud::Buffered::kDropped) return base::Error::New("not connected to the cloud");
  return {};
}

// Current() is dereferenced without a check, so this may only be called once the verifier slot
// holds a database.
base::Result<accounts::UserCtx> storedUser(const std::string& name) {
  return logon::getUserInfo(ProcessRandomDb(), *ProcessVerifierDb().Current(), name);
}

// Written by the start-up check, read by every later dial.
struct SignatureSlot {
  // Guards `collected`, which the start-up thread writes and dialling threads read.
  base::Mutex mu;
  // Default-constructed until the first CheckDeviceSignature, which is why ProcessDeviceSignature
  // can return an empty signature.
  device::DeviceSignature collected GUARDED_BY(mu);
};

// Heap-allocated and never freed, like the accessors below, so a thread still running at exit
// finds a live mutex.
SignatureSlot& DeviceSignatureSlot() {
  static SignatureSlot& slot = *new SignatureSlot;
  return slot;
}

}  // namespace

// A static reference initialised from `new` is built once, safely even when threads race on the
// first call, and its destructor never runs.
core::FlagWatcher& ProcessFlags() {
  static core::FlagWatcher& instance = *new core::FlagWatcher;
  return instance;
}

core::DeviceStatusStore& ProcessDeviceStatus() {
  static core::DeviceStatusStore& instance = *new core::DeviceStatusStore;
  return instance;
}

log::ReportClock& ProcessReportClock() {
  static log::ReportClock& instance = *new log::ReportClock;
  return instance;
}

core::ISystemLock& ProcessSyncCritical() {
  // The unique_ptr from NewSystemLock is released into the static reference, so the named lock
  // lives for the whole process.
  static core::ISystemLock& instance = *core::NewSystemLock(core::kUserSyncLockName).release();
  return instance;
}

accounts::ConfiguredAccounts& ProcessLocalAccounts() {
  static accounts::ConfiguredAccounts& instance = *new accounts::ConfiguredAccounts;
  return instance;
}

vault::Protector& ProcessMasterKey() {
  static vault::Protector& instance = *new vault::Protector;
  return instance;
}

base::Result<bool> CheckDeviceSignature(device::FirstStart first_start) {
  device::DeviceSignature collected;
  // The check writes into `collected` even when it fails, so the value is kept whatever `changed`
  // holds.
  base::Result<bool> changed = device::checkDeviceSignature(collected, first_start);
  SignatureSlot& slot = DeviceSignatureSlot();
  base::MutexLock lock(slot.mu);
  // The slot is replaced under the lock after the check returns, so readers never see a
  // half-filled signature.
  slot.collected = std::move(collected);
  return changed;
}

device::DeviceSignature ProcessDeviceSignature() {
  SignatureSlot& slot = DeviceSignatureSlot();
  base::MutexLock lock(slot.mu);
  // Returns a copy, so the caller's value stays the same if the check runs again.
  return slot.collected;
}

vault::db::randomDb& ProcessRandomDb() {
  static vault::db::randomDb& instance = *new vault::db::randomDb;
  return instance;
}

vault::db::activityDb& ProcessActivityDb() {
  static vault::db::activityDb& instance = *new vault::db::activityDb;
  return instance;
}

vault::db::VerifierDbSlot& ProcessVerifierDb() {
  static vault::db::VerifierDbSlot& slot = *new vault::db::VerifierDbSlot;
  return slot;
}

cloud::conversation& ProcessConversation() {
  // Built with the abort scope's token, so an agent abort reaches the conversation's loops.
  static cloud::conversation& instance = *new cloud::conversation(core::abortScope().Token());
  return instance;
}

activity::ActivityCache& ProcessActivity() {
  // Built at the first recording, once the device facts can name the host.
  static activity::ActivityCache& instance = *[] {
    // If the host name can't be read, the cache gets an empty device name, and it keeps that name
    // for the life of the process.
    base::Result<std::string> name = device::Manager().Hostname();
    return new activity::ActivityCache(ProcessActivityDb(), name ? *name : "");
  }();
  return instance;
}

cloud_signin::ILoginManager& ProcessLoginManager() {
  static cloud_signin::loginManager& manager = *new cloud_signin::loginManager({
      .sendQuery =
          [](const cloud::protocol::GetUsers& query) {
            // Each query is buffered on the user channel of the single process conversation.
            return ProcessConversation().BufferResponse(cloud::protocol::kChannelUser, query);
          },
      .closeConnection = [] { ProcessConversation().Close().IgnoreError(); },
      .connected = [] { return ProcessFlags().Get(core::FlagWebsocketConnected); },
      .stop = core::abortScope().Token(),
  });
  // The callbacks call the accessors when they run, so the conversation and flags are built at
  // their first use, not when the manager is made.
  return manager;
}

directory::QuitManagerService& ProcessQuitManager() {
  static directory::QuitManagerService& service = *new directory::QuitManagerService(
      ProcessLocalAccounts().accounts(), directory::QuitManagerFilePath(), ProcessSyncCritical());
  return service;
}

directory::DbUserStore& ProcessUserStore() {
  static directory::DbUserStore& store =
      *new directory::DbUserStore(ProcessRandomDb(), [] { return ProcessVerifierDb().Current(); });
  return store;
}

directory::SyncEngine& ProcessSyncEngine() {
  // A separate static that wraps the activity cache, built before the engine because the engine
  // takes it by reference.
  static directory::BatchedActivityRecorder& recorder =
      *new directory::BatchedActivityRecorder(ProcessActivity());
  static directory::SyncEngine& engine = *new directory::SyncEngine({
      .accounts = ProcessLocalAccounts().accounts(),
      .syncCritical = ProcessSyncCritical(),
      .store = ProcessUserStore(),
      .activity = recorder,
      .login = ProcessLoginManager(),
      .sendUsers = sendUsersOrFail,
      .keepWithoutAccount =
          [](const accounts::UserCtx&) {
            // The directory sign-in setting is read once, at the first call, and gives the same
            // answer for every user afterwards.
            static const bool keep = accounts::ReadDirectorySignin().enabled;
            return keep;
          },
  });
  return engine;
}

std::shared_ptr<directory::ISyncService> ProcessSyncService() {
  // Every call returns a copy of the same shared pointer, so all holders use one service over one
  // engine.
  static const auto service = std::make_shared<directory::AgentSyncService>(ProcessSyncEngine());
  return service;
}

directory::HandlerLinks& ProcessHandlerLinks() {
  // The first call builds every object passed here that doesn't exist yet; C++ leaves the order of
  // evaluating these arguments unspecified.
  static AgentHandlerLinks& links = *new AgentHandlerLinks(
      ProcessRandomDb(), ProcessVerifierDb(), ProcessUserStore(), ProcessSyncEngine(),
      ProcessQuitManager(), ProcessConversation(), ProcessActivity(), ProcessFlags(),
      ProcessDeviceStatus(), ProcessLocalAccounts().accounts(), ProcessMasterKey());
  return links;
}

logon::ActionLinks ProcessActionLinks(std::stop_token agent_stop) {
  // Built fresh on each call; its callbacks reach the shared objects only when they run.
  logon::ActionLinks links;
  links.flags = &ProcessFlags();
  links.closeCloudConnection = [] {
    // A failed close is logged on the IPC log and not passed back to the caller.
    if (base::Error err = ProcessConversation().Close(); err.failed()) {
      ORRA_WARN(logon::IpcLog(), "closing the cloud connection failed ({})", err);
    }
  };
  links.agent_stop = std::move(agent_stop);
  // Both key callbacks read the current state on each call, so they see a master key that arrives
  // after the links are built.
  links.sealedRandomKey = [] { return ProcessRandomDb().RandomKeyByMaster(); };
  links.masterDecrypt = [](std::string_view sealed) {
    return vault::MasterDecrypt(ProcessMasterKey(), sealed);
  };
  // The key counts as ready once the protector is no longer empty.
  links.masterKeyReady = [] { return !ProcessMasterKey().IsEmpty(); };
  links.notifyErrorFired = [] { ProcessReportClock().NotifyErrorFired(); };
  links.addToCache = [](uint64_t id, int level, std::chrono::system_clock::time_point time,
                        std::string actor, std::string event, std::vector<std::string> args) {
    // The strings and argument list are moved into the cache to avoid copying them a second time.
    ProcessActivity().AddToCache(id, level, time, std::move(actor), std::move(event),
                                 std::move(args));
  };
  // Accounts are made at a first sign-in only where the configuration allows it.
  if (ProcessDirectoryUsers().Settings().enabled) {
    links.createAccount = [](const std::string& name) { return ProcessFirstSignin().Create(name); };
  }
  return links;
}

logon::Handshake ProcessHandshake() {
  // Returns a new handshake on each call, over the shared login manager and flags.
  return logon::Handshake(
      ProcessLoginManager(), ProcessFlags(), storedUser,
      [](std::string_view name) { return ProcessLocalAccounts().IsSystemAccount(name); });
}

accounts::DirectoryUsers& ProcessDirectoryUsers() {
  // A plain function-local static, built on first use with thread-safe initialisation.
  static accounts::DirectoryUsers users({
      .settings = accounts::ReadDirectorySignin,
      .local_ids = localIds,
      .allocations_path = core::GetDataFolder("uid_allocations").value_or("uid_allocations"),
  });
  return users;
}

DirectorySnapshotWriter& ProcessSnapshotWriter() {
  // store_ready and stored_users are queried each time they are needed, so the writer sees the
  // verifier database once its flag is set.
  static DirectorySnapshotWriter writer({
      .users = ProcessDirectoryUsers(),
      .store_ready = [] { return ProcessFlags().Get(core::FlagVerifierDbReady); },
      .stored_users = [] { return ProcessUserStore().ListUsers(); },
      .path = DirectorySnapshotPath(),
  });
  return writer;
}

FirstSignin& ProcessFirstSignin() {
  static FirstSignin first({
      .users = ProcessDirectoryUsers(),
      .stored_user = storedUser,
      .accounts = ProcessLocalAccounts().accounts(),
      .add_account = [](const platform::NewAccount& account) -> base::Error {
        // A status other than kStatusOk becomes an error carrying that status as its code; for
        // example, status 5 gives "the account could not be made (status 5)".
        const int status = platform::AddAccountWithIds(ProcessLocalAccounts().api(), account);
        if (status == platform::kStatusOk) return {};
        return base::Error::WithCode(
            status, "the account could not be made (status " + std::to_string(status) + ")");
      },
      .sync_critical = ProcessSyncCritical(),
      .record_created =
          [](std::string_view name, std::string_view privilege) {
            // Records a system "user created" event with id 0 at the info level, and the arguments
            // name, device name and privilege label.
            ProcessActivity().AddToCache(0, activity::kLevelInfo, std::chrono::system_clock::now(),
                                         std::string(activity::kActorSystem),
                                         std::string(activity::kEventUserCreated),
                                         {std::string(name), ProcessActivity().deviceName(),
                                          activity::privilegeLabel(privilege)});
          },
      .refresh_snapshot = [] { return ProcessSnapshotWriter().Refresh(); },
  });
  return first;
}

}  // namespace orra::agent
