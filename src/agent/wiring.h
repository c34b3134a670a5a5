#pragma once

// Every process-wide object of the running agent, built here and nowhere else, and handed to
// whoever uses it through its constructor. Each is made on first use and never destroyed:
// threads abandoned at stop may still reach it while the process exits.

#include <memory>
#include <stop_token>

#include "accounts/directory_users.h"
#include "accounts/local_accounts.h"
#include "activity/activity.h"
#include "agent/directory_snapshot_writer.h"
#include "agent/first_signin.h"
#include "cloud/conversation.h"
#include "cloud_signin/login_manager.h"
#include "core/device_status.h"
#include "core/flags.h"
#include "core/syslock.h"
#include "device/signature.h"
#include "directory/handlers.h"
#include "directory/quit_manager.h"
#include "directory/sync_engine.h"
#include "directory/sync_service.h"
#include "directory/user_store.h"
#include "log/report_clock.h"
#include "logon/actions.h"
#include "logon/handshake.h"
#include "vault/db/activity_db.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/protector.h"

namespace orra::agent {

// The readiness flags the threads share.
core::FlagWatcher& ProcessFlags();
// The device status in memory over the data folder's "device_status".
core::DeviceStatusStore& ProcessDeviceStatus();
// The user-sync critical section: every bulk change of local accounts or user rows holds it.
core::ISystemLock& ProcessSyncCritical();
// The local accounts over the configured backend, bound at first use.
accounts::ConfiguredAccounts& ProcessLocalAccounts();
// The master key, empty until the cloud delivers it.
vault::Protector& ProcessMasterKey();
// The start-up check of the device signature; what it collected, also when the check failed,
// is kept for ProcessDeviceSignature.
base::Result<bool> CheckDeviceSignature(device::FirstStart first_start);
// The signature the start-up check collected; empty before it ran.
device::DeviceSignature ProcessDeviceSignature();
// The error-report clock: main attaches it to the logging hook, the sync thread asks it.
log::ReportClock& ProcessReportClock();
// random.db and activity.db, empty until their Init at start-up.
vault::db::randomDb& ProcessRandomDb();
vault::db::activityDb& ProcessActivityDb();
// verifier.db, opened once the master key is known; replaced when it is destroyed.
vault::db::VerifierDbSlot& ProcessVerifierDb();
// The cloud connection's conversation, under the agent's abort scope.
cloud::conversation& ProcessConversation();
// The activity cache over activity.db; texts name the device by the facts' host name, read at
// the first recording.
activity::ActivityCache& ProcessActivity();
// Turns a sign-in's wish for a fresh cloud record into a wait on the conversation.
cloud_signin::ILoginManager& ProcessLoginManager();
// The user rows of both databases.
directory::DbUserStore& ProcessUserStore();
// The quit procedure over the local accounts, the user-sync lock and the data folder's
// "quit_manager" (its path fixed at first use).
directory::QuitManagerService& ProcessQuitManager();
// The directory sync over the local accounts, the stored rows, the activity cache, the login
// manager and the conversation.
directory::SyncEngine& ProcessSyncEngine();
// One for the process: the periodic sync and the handlers share it.
std::shared_ptr<directory::ISyncService> ProcessSyncService();
// What the cloud channel handlers act on.
directory::HandlerLinks& ProcessHandlerLinks();
// The logon actions' collaborators; their waits end at `agent_stop`.
logon::ActionLinks ProcessActionLinks(std::stop_token agent_stop);
// The sign-in handshake over the login manager, the flags and the stored records.
logon::Handshake ProcessHandshake();

// Directory sign-in: the directory users over the configuration, the account files and the
// stored records, the snapshot writer and the creation of an account at a first sign-in.
accounts::DirectoryUsers& ProcessDirectoryUsers();
DirectorySnapshotWriter& ProcessSnapshotWriter();
FirstSignin& ProcessFirstSignin();

}  // namespace orra::agent
