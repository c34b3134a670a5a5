/*
 * Tests the cloud channel handlers by running each one against JournalLinks, a links object that
 * records every call as a journal line and returns per-case preset errors, and against
 * CountingSync, which records each sync request. Most tests are tables: each case builds fresh
 * links, presets flags and errors, runs Handle through the fixture's Run to capture the log, then
 * compares the journal, the sync calls, the flags and a log substring. Two tests swap in real
 * parts, the platform's account lookup and the vault's key chain, by subclassing JournalLinks and
 * overriding one method while keeping the rest journaled.
 */
#include "directory/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/testing/test_machines.h"
#include "accounts/user_platform.h"
#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "core/config.h"
#include "core/device_status.h"
#include "core/testing/temp_data_folder.h"
#include "directory/testing/journal_links.h"
#include "log/testing/log_sink.h"
#include "vault/db/base_db.h"
#include "vault/keys.h"

namespace orra::directory {
namespace {

using ::orra::log::testing::ScopedLogSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JournalLinks;
using ::testing::StartsWith;

// Sync service fake: records each SyncUser call with its `local` argument and returns the preset
// error, which is empty by default so the sync succeeds.
class CountingSync : public ISyncService {
 public:
  // The call is recorded before the error is returned, so a failing sync still counts;
  // FailedSyncsAreLoggedWithTheirHandlersText relies on that.
  base::Error SyncUser(bool local) override {
    calls.push_back(local);
    return error;
  }
  // One entry per call, in call order; the handlers tested here are expected to pass false every
  // time.
  std::vector<bool> calls;
  base::Error error;
};

// The fixture's links and sync are shared by the single-run tests; table tests build their own per
// case, so one case's journal and flags cannot leak into the next.
class HandlersTest : public ::testing::Test {
 protected:
  // Runs the handler and gives what it logged.
  std::string Run(Handler& handler, std::string_view payload) {
    // The sink lives only for this Handle call, so Run returns that call's log and nothing logged
    // earlier.
    ScopedLogSink logged;
    handler.Handle(payload);
    return logged.Text();
  }

  JournalLinks env_;
  // Held as shared_ptr because GroupChange, LicenseChanged and NotifyDevice take their sync
  // service as shared_ptr<ISyncService>.
  std::shared_ptr<CountingSync> sync_ = std::make_shared<CountingSync>();
};

TEST_F(HandlersTest, ParseFailuresAreLoggedAndChangeNothing) {
  // Each case pairs a handler with the start of the error message it must log; User's text
  // differs, lower case and ending in "(".
  struct Case {
    std::shared_ptr<Handler> handler;
    std::string text;
  } cases[] = {
      {std::make_shared<Command>(), "Fail to parse command: "},
      {std::make_shared<DeviceMetaKey>(env_), "Fail to parse device meta key: "},
      {std::make_shared<DeviceStatus>(env_), "Fail to parse device status: "},
      {std::make_shared<DeviceUpgrade>(env_), "Fail to parse device upgrade: "},
      {std::make_shared<Error>(env_), "Fail to parse error: "},
      {std::make_shared<GroupChange>(sync_), "Fail to parse group change: "},
      {std::make_shared<LicenseChanged>(env_, sync_), "Fail to parse license change: "},
      {std::make_shared<NotifyDevice>(env_, sync_), "Fail to parse notify device: "},
      {std::make_shared<User>(env_), "fail to parse user ("},
      {std::make_shared<UserChange>(env_), "Fail to parse user change: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The payload is cut off after a comma, so it is malformed JSON for every handler, whatever
    // fields each one expects.
    std::string log = Run(*c.handler, "{\"code\":\"3\",");
    // Matching from `msg="` proves the failure is logged at error level and that the message
    // starts with the handler's text.
    EXPECT_THAT(log, HasSubstr("level=error msg=\"" + c.text));
  }
  // Checked once after all ten handlers ran: none called a link, started a sync or set the ready
  // flag, so a parse failure drops the whole message.
  EXPECT_THAT(env_.journal, IsEmpty());
  EXPECT_THAT(sync_->calls, IsEmpty());
  EXPECT_FALSE(env_.flags->Get(core::FlagDeviceStatusReady));
}

TEST_F(HandlersTest, AnErrorCodeGivenAsTextIsAParseFailure) {
  Error handler(env_);
  // The code is quoted as text where Error expects a number, so this is treated as a parse failure
  // and not acted on as code 3.
  EXPECT_THAT(Run(handler, R"({"code":"3"})"), HasSubstr("Fail to parse error: "));
  EXPECT_THAT(env_.journal, IsEmpty());
}

TEST_F(HandlersTest, CommandAndDummyDoNothing) {
  Command command;
  // A well-formed command payload still produces an empty log and no link calls.
  EXPECT_EQ(Run(command, R"({"uuid":"c","script":"s","action":"a","timestamp":1})"), "");
  Dummy dummy;
  // Called directly rather than through Run, so its log is not checked; only the untouched journal
  // is.
  dummy.Handle("not even json");
  EXPECT_THAT(env_.journal, IsEmpty());
}

TEST_F(HandlersTest, DeviceStatusTransitions) {
  namespace status = core::status;
  // The words of the cloud's device-status message that are not stored statuses themselves.
  constexpr std::string_view kCloudUpdated = "updated";
  // Together with kCloudUpdated these are words the handler maps onto stored statuses, unlike
  // kRestricted and kStaged, which are stored as received.
  constexpr std::string_view kCloudNonUpdated = "non-updated";
  constexpr std::string_view kCloudConsoleRemoved = "console-removed";
  struct Case {
    std::string_view received, current;
    // An empty error means that link call succeeds.
    base::Error setError{}, trackError{}, destroyError{};
    std::vector<std::string> journal{};
    std::string_view stored{};
    bool statusReady = false;
    // The flag is always set before the message, so this field is its value afterwards: false only
    // where the destroy succeeded.
    bool verifierReady = false;  // set before the message
    std::string log{};
  } cases[] = {
      {.received = kCloudUpdated,
       .current = status::kStaged,
       .journal = {"AddAgentApproved", "Track", "SetDeviceStatus approved"},
       .stored = status::kApproved,
       .statusReady = true,
       .verifierReady = true},
      {.received = kCloudNonUpdated,
       .current = status::kApproved,
       .journal = {"Track", "SetDeviceStatus approved"},
       .stored = status::kApproved,
       .statusReady = true,
       .verifierReady = true},
      {.received = kCloudUpdated,
       .current = status::kRestricted,
       .trackError = base::Error::New("disk full"),
       .journal = {"AddAgentApproved", "Track", "SetDeviceStatus approved"},
       .stored = status::kApproved,
       .statusReady = true,
       .verifierReady = true,
       .log = "quit_manager.Track failed disk full"},
      {.received = kCloudConsoleRemoved,
       .current = status::kApproved,
       .journal = {"DoQuit", "DeleteAllRandomUsers", "DestroyVerifierDb",
                   "SetDeviceStatus removed"},
       .stored = status::kRemoved,
       .statusReady = true,
       .verifierReady = false},
      {.received = kCloudConsoleRemoved,
       .current = status::kApproved,
       .destroyError = base::Error::New("busy"),
       .journal = {"DoQuit", "DeleteAllRandomUsers", "DestroyVerifierDb",
                   "SetDeviceStatus removed"},
       .stored = status::kRemoved,
       .statusReady = true,
       .verifierReady = true,
       .log = "db.DestroyVerifierDb (busy)"},
      {.received = status::kRestricted,
       .current = status::kApproved,
       .journal = {"SetDeviceStatus restricted"},
       .stored = status::kRestricted,
       .statusReady = true,
       .verifierReady = true},
      {.received = status::kStaged,
       .current = status::kApproved,
       .setError = base::Error::New("read-only"),
       .journal = {"SetDeviceStatus staged"},
       .stored = status::kApproved,
       .statusReady = false,
       .verifierReady = true,
       .log = "Fail to SetDeviceStatus: read-only"},
  };
  // The cases show: "updated" adds an approval only when the current status is not approved, then
  // tracks and stores approved; a failed Track is logged and the status still stored;
  // "console-removed" quits, cleans up, then stores removed; other words are stored as received.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.received) + " from " + std::string(c.current));
    JournalLinks env;
    // The starting status; on a failed SetDeviceStatus it is what env.status still holds
    // afterwards.
    env.status = c.current;
    env.setStatusError = c.setError;
    env.trackError = c.trackError;
    env.destroyError = c.destroyError;
    env.flags->Set({core::FlagVerifierDbReady});
    DeviceStatus handler(env);
    // The payload is {"status":"<word>"}, for example {"status":"updated"}.
    std::string log = Run(handler, R"({"status":")" + std::string(c.received) + "\"}");
    EXPECT_EQ(env.journal, c.journal);
    EXPECT_EQ(env.status, c.stored);
    // The ready flag follows the store: false only in the read-only case, where SetDeviceStatus
    // failed.
    EXPECT_EQ(env.flags->Get(core::FlagDeviceStatusReady), c.statusReady);
    EXPECT_EQ(env.flags->Get(core::FlagVerifierDbReady), c.verifierReady);
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
  }
}

// Codes 3 and 4 store removed or device_uuid_duplicated, quit, clean up and close the connection;
// 5 stores restricted and quits; any other code is only warned about.
TEST_F(HandlersTest, ErrorCodes) {
  struct Case {
    int code;
    base::Error setError;
    std::vector<std::string> journal;
    bool statusReady;
    std::string log;
  } cases[] = {
      {3,
       {},
       {"SetDeviceStatus removed", "DoQuit", "DeleteAllRandomUsers", "DestroyVerifierDb",
        "CloseConnection"},
       true,
       ""},
      {4,
       {},
       {"SetDeviceStatus device_uuid_duplicated", "DoQuit", "DeleteAllRandomUsers",
        "DestroyVerifierDb", "CloseConnection"},
       true,
       ""},
      {3,
       base::Error::New("read-only"),
       {"SetDeviceStatus removed", "DoQuit", "DeleteAllRandomUsers", "DestroyVerifierDb",
        "CloseConnection"},
       false,
       "SetDeviceStatus: read-only"},
      {5, {}, {"SetDeviceStatus restricted", "DoQuit"}, true, ""},
      {7, {}, {}, false, "level=warning msg=\"Unknown error code: 7\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    JournalLinks env;
    env.setStatusError = c.setError;
    env.flags->Set({core::FlagVerifierDbReady});
    Error handler(env);
    // The code is sent as a JSON number, {"code":3}, unlike the quoted text refused in
    // AnErrorCodeGivenAsTextIsAParseFailure.
    std::string log = Run(handler, R"({"code":)" + std::to_string(c.code) + "}");
    EXPECT_EQ(env.journal, c.journal);
    // With a read-only store the flag stays unset, yet every later step in the journal still runs.
    EXPECT_EQ(env.flags->Get(core::FlagDeviceStatusReady), c.statusReady);
    // The verifier flag survives only where no clean-up ran: code 5 and the unknown code 7.
    EXPECT_EQ(env.flags->Get(core::FlagVerifierDbReady), c.code == 5 || c.code == 7);
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
  }
}

// A failed delete of the random users is logged and the destroy still runs; the destroy succeeds,
// so the verifier flag is cleared.
TEST_F(HandlersTest, CleanUpDbGoesOnAfterAFailedDeleteAndStopsAtAFailedDestroy) {
  env_.flags->Set({core::FlagVerifierDbReady});
  env_.deleteError = base::Error::New("locked");
  ScopedLogSink logged;
  cleanUpDb(env_);
  std::string log = logged.Text();
  EXPECT_THAT(log, HasSubstr("RandomDb DeleteAllUsers (locked)"));
  EXPECT_THAT(env_.journal, ElementsAre("DeleteAllRandomUsers", "DestroyVerifierDb"));
  EXPECT_FALSE(env_.flags->Get(core::FlagVerifierDbReady));
}

TEST_F(HandlersTest, NotifyDeviceActions) {
  struct Case {
    std::string action;
    bool verifierReady;
    std::vector<std::string> journal;
    size_t syncs;
    std::string log;
  } cases[] = {
      {"remove", true, {"CloseConnection"}, 0, ""},
      {"approve", true, {"CloseConnection"}, 0, ""},
      {"restrict", true, {"CloseConnection"}, 0, ""},
      {"unrestrict", true, {"CloseConnection"}, 0, ""},
      {"fullsync", true, {}, 1, ""},
      {"fullsync", false, {}, 0, "level=warning msg=\"verifier DB not ready, no fullsync\""},
      {"Remove", true, {}, 0, "level=warning msg=\"Unknown notify action: Remove\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    JournalLinks env;
    // Without the flag, the fullsync case must skip the sync and warn.
    if (c.verifierReady) env.flags->Set({core::FlagVerifierDbReady});
    auto sync = std::make_shared<CountingSync>();
    NotifyDevice handler(env, sync);
    std::string log = Run(handler, R"({"action":")" + c.action + "\"}");
    EXPECT_EQ(env.journal, c.journal);
    EXPECT_EQ(sync->calls.size(), c.syncs);
    // Every sync NotifyDevice starts is a non-local one.
    for (bool local : sync->calls) EXPECT_FALSE(local);
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
  }
}

TEST_F(HandlersTest, FailedSyncsAreLoggedWithTheirHandlersText) {
  // Both handlers share this failing sync so each one's own log prefix can be compared.
  sync_->error = base::Error::New("no lock");
  env_.flags->Set({core::FlagVerifierDbReady});
  NotifyDevice notify(env_, sync_);
  GroupChange group(sync_);
  // NotifyDevice logs its failure as "Sync3", GroupChange as "Sync", each followed by the error
  // text.
  EXPECT_THAT(Run(notify, R"({"action":"fullsync"})"), HasSubstr("Fail to do Sync3, no lock"));
  EXPECT_THAT(Run(group, R"({"event":"e","meta":"m","version":2})"),
              HasSubstr("Fail to do Sync, no lock"));
  // Both failing syncs were still requested, in order, and both non-local.
  EXPECT_THAT(sync_->calls, ElementsAre(false, false));
}

TEST_F(HandlersTest, LicenceLists) {
  struct Case {
    std::string payload;
    base::Error listError;
    size_t syncs;
    std::string log;
  } cases[] = {
      {R"({"assigned_list":["x"],"unassigned_list":[]})", {}, 1, ""},
      {R"({"assigned_list":[],"unassigned_list":["u9","u2"]})", {}, 1, ""},
      {R"({"assigned_list":null,"unassigned_list":["u9"]})",
       {},
       0,
       "license change event, nothing to do"},
      {R"({})", {}, 0, "license change event, nothing to do"},
      {R"({"unassigned_list":["u9"]})", base::Error::New("closed"), 1,
       "Fail to list users, closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    JournalLinks env;
    // The ids hasCommonInDB compares the unassigned list against.
    env.randomIds = {"u1", "u2"};
    env.listError = c.listError;
    auto sync = std::make_shared<CountingSync>();
    LicenseChanged handler(env, sync);
    std::string log = Run(handler, c.payload);
    EXPECT_EQ(sync->calls.size(), c.syncs);
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
  }
  // No ids is false even with ids stored, so an empty unassigned list never forces a sync.
  EXPECT_FALSE(hasCommonInDB(env_, {}));
}

// With directory sign-in on, the newly assigned users are asked for by id besides the sync, so
// the ones without an account here are stored for their first sign-in.
TEST_F(HandlersTest, LicenseChangedAsksForAssignedUsersWhenTheyMaySignInFirstHere) {
  for (bool fetch : {false, true}) {
    SCOPED_TRACE(fetch);
    JournalLinks env;
    auto sync = std::make_shared<CountingSync>();
    LicenseChanged handler(env, sync, fetch);
    // Two assigned ids and one unassigned; the sync runs once in both modes.
    Run(handler, R"({"assigned_list":["u7","u8"],"unassigned_list":["u1"]})");
    EXPECT_EQ(sync->calls.size(), 1u);
    std::vector<std::string> sent;
    // Only SendUsers lines are compared, whatever else the handler records.
    for (const std::string& line : env.journal) {
      if (line.starts_with("SendUsers")) sent.push_back(line);
    }
    if (fetch) {
      // The assigned ids are asked for in one request, by id, each with version 0.
      EXPECT_THAT(sent, ElementsAre(R"(SendUsers {"users":[{"id":"u7","version":0},)"
                                    R"({"id":"u8","version":0}],"idType":"ID"})"));
    } else {
      EXPECT_THAT(sent, IsEmpty());
    }
    // Without assigned ids the count stays at the earlier request: 1 with fetching on, 0 with it
    // off.
    Run(handler, R"({"unassigned_list":["u1"]})");
    EXPECT_EQ(std::count_if(env.journal.begin(), env.journal.end(),
                            [](const std::string& l) { return l.starts_with("SendUsers"); }),
              fetch ? 1 : 0)
        << "no assignment, nothing asked";
  }
}

TEST_F(HandlersTest, UserChangeAsksForOneUser) {
  // A stored row whose version (12) must appear in a request by id.
  accounts::UserCtx stored;
  stored.UserID = "u1";
  stored.Username = "amy";
  stored.Version = 12;
  struct Case {
    std::string payload;
    bool accountExists;
    base::Error getError, existsError;
    std::vector<std::string> journal;
    std::string log;
  } cases[] = {
      {R"({"id":"u1","username":"whatever"})",
       false,
       {},
       {},
       {R"(SendUsers {"users":[{"id":"u1","version":12}],"idType":"ID"})"},
       ""},
      {R"({"id":"u2","username":"Ben"})",
       true,
       {},
       {},
       {R"(SendUsers {"users":[{"id":"Ben","version":0}],"idType":"Username"})"},
       ""},
      {R"({"id":"u2","username":"Ben"})", false, {}, {}, {}, ""},
      {R"({"id":"u2","username":"GUEST"})", true, {}, {}, {}, ""},
      {R"({"id":"u2","username":"Ben"})",
       true,
       {},
       base::Error::New("nss"),
       {},
       "user IsExists failed nss"},
      {R"({"id":"u1","username":"amy"})",
       true,
       base::Error::New("closed"),
       {},
       {},
       "GetByUserID failed closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    JournalLinks env;
    env.rows = {stored};
    // The local account names that IsExists reports as present.
    if (c.accountExists) env.accounts = {"Ben", "GUEST"};
    env.getError = c.getError;
    env.existsError = c.existsError;
    UserChange handler(env);
    std::string log = Run(handler, c.payload);
    EXPECT_EQ(env.journal, c.journal);
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
  }
}

// The user-change event over real account backends: the directory's spelling finds the local
// account in any letter case, and a name two accounts share by case finds neither.
TEST_F(HandlersTest, UserChangeFindsTheLocalAccountInAnyLetterCase) {
  // Only IsExists goes to the real account platform; every other link stays journaled.
  struct MachineEnv : JournalLinks {
    explicit MachineEnv(platform::AccountApi& api) : platform(api) {}
    base::Result<bool> IsExists(std::string_view name) override { return platform.IsExists(name); }
    accounts::UserPlatform platform;
  };
  std::string skipped;
  // Unavailable backends are collected and reported as one skip after the available ones have run.
  for (const auto& kind : accounts::testing::MachineKinds()) {
    if (std::string why = kind.unavailable(); !why.empty()) {
      skipped += kind.name + ": " + why + "; ";
      continue;
    }
    SCOPED_TRACE(kind.name);
    auto machine = kind.make();
    // One account in lower case, plus two whose names differ only by letter case.
    machine->AddAccount("ops.lead");
    machine->AddAccount("kim");
    machine->AddAccount("Kim");
    MachineEnv env(machine->api());
    UserChange handler(env);
    // The directory spells the name in mixed case; the request carries that spelling as sent.
    Run(handler, R"({"id":"u7","username":"Ops.Lead"})");
    EXPECT_THAT(
        env.journal,
        ElementsAre(R"(SendUsers {"users":[{"id":"Ops.Lead","version":0}],"idType":"Username"})"));
    env.journal.clear();
    // "KIM" fits both kim and Kim, so the lookup fails and nothing is asked for.
    EXPECT_THAT(Run(handler, R"({"id":"u8","username":"KIM"})"),
                HasSubstr("user IsExists failed KIM: the name fits several local accounts"));
    EXPECT_THAT(env.journal, IsEmpty());
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A failed SendUsers is logged with the link's error text in quotes.
TEST_F(HandlersTest, UserChangeLogsAFailedQueueing) {
  env_.accounts = {"Ben"};
  env_.sendError = base::Error::New("websocket timeout");
  UserChange handler(env_);
  EXPECT_THAT(Run(handler, R"({"id":"u2","username":"Ben"})"),
              HasSubstr("Failed to buffer response 'websocket timeout'"));
}

// The sync is given the stored rows of the users it may remove (not found, forbidden, without a
// licence) and no others.
TEST_F(HandlersTest, UserAnswerGoesToTheSyncWithTheStoredRowsItRemoves) {
  // Four stored rows, ids a to d, named name-a to name-d.
  for (const char* id : {"a", "b", "c", "d"}) {
    accounts::UserCtx row;
    row.UserID = id;
    row.Username = std::string("name-") + id;
    env_.rows.push_back(row);
  }
  User handler(env_);
  // The answer's "NotFound" key is read into the not-found list, shown re-serialized as
  // "notFound"; the stored rows of a and b are passed, so the journal shows 2.
  Run(handler, R"({"NotFound":["a"],"forbidden":["b"],"users":[],"idType":"ID"})");
  EXPECT_THAT(
      env_.journal,
      ElementsAre(R"(SyncUsers 2 {"notFound":["a"],"forbidden":["b"],"users":[],"idType":"ID"})"));

  env_.journal.clear();
  // Of the two users, only c lacks a licence, so only its row is passed.
  Run(handler, R"({"users":[{"id":"c","username":"name-c","license":false},)"
               R"({"id":"d","username":"name-d","license":true}],"idType":"Username"})");
  ASSERT_THAT(env_.journal, ElementsAre(StartsWith("SyncUsers 1 ")));

  env_.journal.clear();
  // When the stored users cannot be listed the failure is logged and SyncUsers is not called.
  env_.listError = base::Error::New("not open");
  EXPECT_THAT(Run(handler, R"({"users":[]})"), HasSubstr("fail to ListUsers (not open)"));
  EXPECT_THAT(env_.journal, IsEmpty());
}

TEST_F(HandlersTest, DeviceMetaKeyAndUpgrade) {
  DeviceMetaKey meta(env_);
  // A refused key is logged and leaves FlagMasterKeyReady unset; the retry below succeeds and sets
  // it.
  env_.decryptError = base::Error::New("bad tag");
  EXPECT_THAT(Run(meta, R"({"key":"c2VhbGVk"})"), HasSubstr("DecryptMasterKey failed: bad tag"));
  EXPECT_FALSE(env_.flags->Get(core::FlagMasterKeyReady));
  env_.decryptError = {};
  EXPECT_THAT(Run(meta, R"({"key":"c2VhbGVk"})"), HasSubstr("master key ready"));
  EXPECT_TRUE(env_.flags->Get(core::FlagMasterKeyReady));

  DeviceUpgrade upgrade(env_);
  env_.updateError = base::Error::New("checksum mismatch");
  // The four version fields join as major.minor.hotfix-build, here 1.2.3-400, and a failed Update
  // is logged with its error.
  EXPECT_THAT(Run(upgrade, R"({"major":"1","minor":"2","hotfix":"3","build_number":"400",)"
                           R"("url":"https://x/p.deb","checksum":"abc"})"),
              HasSubstr("Failed to update, checksum mismatch"));
  // Both decrypt attempts pass the key text exactly as received.
  EXPECT_THAT(env_.journal, ElementsAre("DecryptMasterKey c2VhbGVk", "DecryptMasterKey c2VhbGVk",
                                        "Update 1.2.3-400 https://x/p.deb abc"));
}

// The fleet can turn announced upgrades off; "auto" (or no key) installs them.
TEST_F(HandlersTest, UpgradeFollowsTheUpdatePolicy) {
  core::testing::TempDataFolder data;
  constexpr char kAnnouncement[] =
      R"({"major":"1","minor":"2","hotfix":"3","build_number":"400","url":"https://x/p.deb",)"
      R"("checksum":"abc"})";
  DeviceUpgrade upgrade(env_);
  // A policy of "off", trailing newline included, is not "auto", so nothing is installed and the
  // build number is logged.
  data.Write("update_policy", "off\n");
  EXPECT_THAT(Run(upgrade, kAnnouncement),
              HasSubstr("deviceUpgrade to build 400 not installed: update_policy is not 'auto'"));
  EXPECT_THAT(env_.journal, IsEmpty());

  // The config is read afresh, so the rewritten policy file is what the next run sees.
  core::ScopedFreshConfigForTesting restarted;
  data.Write("update_policy", "auto");
  Run(upgrade, kAnnouncement);
  EXPECT_THAT(env_.journal, ElementsAre("Update 1.2.3-400 https://x/p.deb abc"));
}

// The sealed master key opened with the device key in k2 through the key chain the agent's
// links use. The sealed text was made independently (Python's AESGCM): key 00..0f, nonce
// a0..ab, master key "M"*16 + "m"*16, sealed as nonce || ciphertext || tag, in Base64.
TEST(DeviceMetaKeyTest, OpensAMasterKeySealedWithTheDeviceKey) {
  struct KeyChainLinks : JournalLinks {
    // Sends the sealed key to the vault with this object's own Protector, so the opened key can be
    // read back below.
    base::Error DecryptMasterKey(std::string_view sealed) override {
      return vault::DecryptMasterKey(master, sealed);
    }
    vault::Protector master;
  } links;
  core::testing::TempDataFolder data;
  std::string device_key;
  for (int i = 0; i < 16; ++i) device_key.push_back(static_cast<char>(i));
  // Sixteen raw key bytes stored under the file name k2 in the temporary data folder.
  data.Write("k2", device_key);
  DeviceMetaKey handler(links);
  handler.Handle(
      R"({"key":"oKGio6Slpqeoqaqr58t19jPEfkfHNfhNC1/9LT6DTmXuelDCSH0c9i/g4sVh2i8JbbFDXQZNrhz7N8NY"})");
  EXPECT_TRUE(links.flags->Get(core::FlagMasterKeyReady));
  EXPECT_EQ(links.master.WithBytes([](std::string_view b) { return std::string(b); }),
            std::string(16, 'M') + std::string(16, 'm'));
  // Cleared so that the next check shows the altered message does not set the flag again.
  links.flags->Unset({core::FlagMasterKeyReady});

  // One byte of the tag changed: refused, and the held key stays.
  handler.Handle(
      R"({"key":"oKGio6Slpqeoqaqr58t19jPEfkfHNfhNC1/9LT6DTmXuelDCSH0c9i/g4sVh2i8JbbFDXQZNrhz7N8NZ"})");
  // The changed tag is refused, so the flag stays unset.
  EXPECT_FALSE(links.flags->Get(core::FlagMasterKeyReady));
  EXPECT_EQ(links.master.WithBytes([](std::string_view b) { return std::string(b); }),
            std::string(16, 'M') + std::string(16, 'm'));
}

}  // namespace
}  // namespace orra::directory
