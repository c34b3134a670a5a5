/*
 * Tests SyncEngine against a simulated machine or a real one, with real database files in a
 * throw-away folder, checking afterwards the stored rows, the local accounts and sessions, the
 * activity records and which waiting sign-ins were released. SyncWorld builds each world: SetUp
 * opens the folder, key and databases, then the store and the engine over them, and Apply reads
 * the stored rows just before handing one answer to syncUsers, then checks the lock was let go.
 * The table and machine tests run every case on each available machine kind and skip the
 * unavailable kinds only after the others ran.
 */
#include "directory/sync_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "accounts/testing/test_machines.h"
#include "accounts/user_platform.h"
#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "cloud/protocol/channels.h"
#include "core/testing/temp_data_folder.h"
#include "log/testing/log_sink.h"
#include "platform/system_paths.h"
#include "vault/protector.h"

namespace orra::directory {
namespace {

using cloud::protocol::UserInfo;
using ::orra::base::testing::IsError;
using ::orra::base::testing::IsOk;
using ::orra::log::testing::ScopedLogSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using Op = platform::SimulatedAccounts::Op;

// kDisabled is the regular flags plus the disable flag, so an account added with it starts
// disabled, as NewUserWithAccountIsStoredAppliedAndReleased needs to see it enabled by the answer.
constexpr uint32_t kEnabled = accounts::testing::kRegularFlags;
constexpr uint32_t kDisabled = kEnabled | platform::kFlagAccountDisable;
// The status strings the answers carry; Info defaults to kStatusActive.
constexpr std::string_view kStatusActive = accounts::UserCtx::kStatusActive;
constexpr std::string_view kStatusDisabled = accounts::UserCtx::kStatusDisabled;
using accounts::kPrivilegeAdministrator;
using accounts::kPrivilegeGeneral;
using accounts::kPrivilegeLocalAdmin;
using accounts::kPrivilegeSudo;
using cloud::protocol::kIdTypeID;
using cloud::protocol::kIdTypeUsername;

// A lock whose acquisition fails with `fail` when that holds an error, and otherwise only marks
// itself held; Apply expects `held` to be false again after every sync, so a path that leaves it
// locked fails the test.
class CountingLock : public core::ISystemLock {
 public:
  // Lock goes through TryLock with a zero wait, so a set `fail` makes both ways of locking fail
  // alike.
  base::Error Lock() override { return TryLock({}); }
  base::Error TryLock(std::chrono::nanoseconds) override {
    if (fail.failed()) return fail;
    held = true;
    return {};
  }
  base::Error Unlock() override {
    held = false;
    return {};
  }
  base::Error fail;
  bool held = false;
};

// Records the releases of waiting sign-ins as "name" or "name!" (forbidden).
class RecordingLoginManager : public cloud_signin::ILoginManager {
 public:
  // Answers any request with a failure, so a test that reached it would see an error instead of a
  // user.
  base::Result<accounts::UserCtx> Request(std::string_view, std::chrono::seconds) override {
    return base::Fail(base::Error::New("not used"));
  }
  // Keeps the order of releases, so tests can check both which sign-ins were released and in what
  // order, e.g. "ivan!" before "jill".
  void Done(const accounts::UserCtx& record, bool forbidden) override {
    released.push_back(record.Username + (forbidden ? "!" : ""));
    records.push_back(record);
  }
  std::vector<std::string> released;
  std::vector<accounts::UserCtx> records;
};

// Builds a complete answer for one user; the verifier and salt come from the id, so Info("u1",
// "amy") gives srpVerifier "v-u1" and displayName "Full amy", and the fixed version 7 is what the
// id requests later show as "version":7.
UserInfo Info(std::string id, std::string name, std::string_view status = kStatusActive,
              std::string_view privilege = kPrivilegeGeneral, bool license = true) {
  UserInfo u;
  u.id = std::move(id);
  u.username = std::move(name);
  u.displayName = "Full " + u.username;
  u.hashType = "bcrypt";
  u.hashMeta = "cost=10";
  u.srpVerifier = "v-" + u.id;
  u.srpSalt = "s-" + u.id;
  u.userStatus = std::string(status);
  u.uid = 1000;
  u.gid = 100;
  u.totpKey = "totp";
  u.privilege = std::string(privilege);
  u.version = 7;
  u.license = license;
  return u;
}

using accounts::testing::Group;
using accounts::testing::MachineKinds;
using accounts::testing::SimulatedTestMachine;
using accounts::testing::TestMachine;

// The engine over a machine (simulated unless given) and real database files in a throw-away
// folder.
struct SyncWorld {
  // The machine defaults to the simulated one; accounts_ wraps that machine's account interface
  // and is what the engine changes.
  explicit SyncWorld(
      std::unique_ptr<TestMachine> machine = std::make_unique<SimulatedTestMachine>())
      : machine_(std::move(machine)), accounts_(machine_->api()) {}

  // The order matters: the data folder exists before the verifier file inside it is opened, the
  // key is set before the verifier database is opened with it, and the store and engine come last
  // because they hold references to the databases and the store.
  void SetUp() {
    std::filesystem::create_directories(data_.File("data"));
    paths_.emplace(platform::SystemPaths{.registry_root = data_.root() + "/registry"});
    std::string bytes(32, '\x5a');
    ASSERT_THAT(key_.Set(bytes), IsOk());
    ASSERT_THAT(random_.InitWithPath(data_.File("random.db")), IsOk());
    ASSERT_THAT(verifier_->InitWithPath(key_, data_.File("data/verifier.db")), IsOk());
    ASSERT_THAT(activity_db_.InitWithPath(data_.File("activity.db")), IsOk());
    // The store reaches the verifier database through a callback that returns the shared pointer,
    // rather than holding it directly.
    store_ = std::make_unique<DbUserStore>(random_, [this] { return verifier_; });
    MakeEngine();
  }
  // `keep`: the stored users without an account that stay (directory sign-in on).
  void MakeEngine(std::function<bool(const accounts::UserCtx&)> keep = {}) {
    // Rebuilds the engine over the same world, so a test can switch keepWithoutAccount on after
    // SetUp; every queued request is kept as JSON in sent_ and answered with send_error_, which
    // tests set to make queueing fail.
    engine_ = std::make_unique<SyncEngine>(SyncLinks{
        .accounts = accounts_,
        .syncCritical = lock_,
        .store = *store_,
        .activity = recorder_,
        .login = login_,
        .sendUsers =
            [this](const cloud::protocol::GetUsers& request) {
              sent_.push_back(base::json::Encode(request));
              return send_error_;
            },
        .keepWithoutAccount = std::move(keep),
    });
  }
  // Resetting paths_ ends the per-world system paths, so the next world starts from its own
  // folder.
  void TearDown() { paths_.reset(); }

  // Applies one answer with the stored rows read just before, as the User handler does.
  void Apply(const std::vector<UserInfo>& users, const std::vector<std::string>& notFound = {},
             const std::vector<std::string>& forbidden = {}, const std::string& idType = "ID") {
    // The rows are read immediately before the sync, so each Apply works from whatever earlier
    // Applies committed.
    auto stored = store_->ListUsers();
    ASSERT_TRUE(stored.has_value());
    engine_->syncUsers(*stored, notFound, forbidden, users, idType);
    EXPECT_FALSE(lock_.held);
  }
  std::string ApplyLogged(const std::vector<UserInfo>& users,
                          const std::vector<std::string>& notFound = {},
                          const std::vector<std::string>& forbidden = {},
                          const std::string& idType = "ID") {
    // Only the log lines written while this one answer is applied are returned.
    ScopedLogSink logged;
    Apply(users, notFound, forbidden, idType);
    return logged.Text();
  }
  // Stores a row as an earlier answer would have.
  void Store(const UserInfo& u) {
    // Writes both rows a stored user has: the verifier row from the full answer and a random-key
    // row with just id, name and full name, leaving every other field, PwDirty included, at its
    // default.
    ASSERT_THAT(store_->InsertVerifier(accounts::UserCtxFromUserInfo(u)), IsOk());
    vault::db::RandomDbUserCtx row;
    row.UserID = u.id;
    row.Username = u.username;
    row.FullName = u.displayName;
    ASSERT_THAT(store_->InsertRandom(row), IsOk());
  }

  std::vector<std::string> VerifierNames() {
    std::vector<std::string> names;
    auto rows = store_->ListUsers();
    EXPECT_TRUE(rows.has_value());
    for (const auto& row : *rows) names.push_back(row.Username);
    return names;
  }
  std::vector<std::string> RandomNames() {
    std::vector<std::string> names;
    auto rows = random_.ListUsers();
    EXPECT_TRUE(rows.has_value());
    for (const auto& row : *rows) names.push_back(row.Username);
    return names;
  }
  // "event arg arg ..." without the device name.
  std::vector<std::string> Activities() {
    std::vector<std::string> out;
    // Reads up to 1000 records; every record's last display argument is the device name given to
    // cache_, which is checked and dropped, so a record for frank renamed to franklin reads
    // "user_renamed frank franklin".
    for (const auto& record : activity_db_.ListActivityCache(1000).rows) {
      std::string line = record.Event;
      const auto& args = *record.DisplayArgs;
      for (size_t i = 0; i + 1 < args.size(); ++i) line += " " + args[i];
      EXPECT_EQ(args.back(), "ORRA-PC");
      out.push_back(line);
    }
    return out;
  }
  // value() throws when the account is missing, so tests assert the account exists before calling
  // this where that is in doubt.
  bool Enabled(const std::string& name) { return machine_->Find(name).value().enabled; }
  bool HasSession(const std::string& name) { return machine_->HasSession(name); }
  TestMachine& machine() { return *machine_; }
  // The simulated machine's file, for the tests that reach into it.
  accounts::testing::SimulatedMachineFile& sim() {
    // The cast throws std::bad_cast on a non-simulated machine, so only worlds built with the
    // default machine may use it.
    return dynamic_cast<SimulatedTestMachine&>(*machine_).file();
  }

  core::testing::TempDataFolder data_;
  std::optional<platform::ScopedSystemPathsForTesting> paths_;
  std::unique_ptr<TestMachine> machine_;
  accounts::UserPlatform accounts_;
  CountingLock lock_;
  vault::Protector key_;
  vault::db::randomDb random_;
  std::shared_ptr<vault::db::verifierDb> verifier_ = std::make_shared<vault::db::verifierDb>();
  vault::db::activityDb activity_db_;
  // cache_ and recorder_ are initialised from the members declared before them, so these three
  // lines must keep their order.
  activity::ActivityCache cache_{activity_db_, "ORRA-PC"};
  BatchedActivityRecorder recorder_{cache_};
  RecordingLoginManager login_;
  std::vector<std::string> sent_;
  base::Error send_error_;
  // store_ is declared before engine_, so the engine, which refers to the store, is destroyed
  // first.
  std::unique_ptr<DbUserStore> store_;
  std::unique_ptr<SyncEngine> engine_;
};

// The fixture runs on the default simulated machine only, which is what the sim() calls in its
// tests need.
class SyncEngineTest : public ::testing::Test, public SyncWorld {
 protected:
  void SetUp() override { SyncWorld::SetUp(); }
  void TearDown() override { SyncWorld::TearDown(); }
};

// alice starts disabled and in Administrators; a new Active, general user with an account gets
// both rows, a PwDirty random-key row, its account enabled, renamed in full and taken out of
// Administrators, and the sign-in released without the forbidden mark.
TEST_F(SyncEngineTest, NewUserWithAccountIsStoredAppliedAndReleased) {
  sim().AddAccount("alice", "Administrators", kDisabled);
  Apply({Info("u1", "alice", "Active", "general")});
  EXPECT_THAT(VerifierNames(), ElementsAre("alice"));
  auto random = random_.GetUser("u1", "");
  ASSERT_TRUE(random.has_value());
  EXPECT_TRUE(random->PwDirty);
  EXPECT_EQ(random->FullName, "Full alice");
  EXPECT_TRUE(Enabled("alice"));
  EXPECT_EQ(sim().Find("alice")->full_name, "Full alice");
  EXPECT_THAT(sim().Members("Administrators"), IsEmpty());
  // Lowering the privilege asks for a sign-out; alice had no session, so none is recorded.
  EXPECT_THAT(Activities(),
              ElementsAre("user_enabled alice", "user_privilege_changed alice admin general user"));
  EXPECT_THAT(login_.released, ElementsAre("alice"));
}

// The per-user outcome of one answer (databases, account, activity and released sign-ins), on
// the simulated machine and on a Linux /etc changed by the real shadow-utils.
TEST(SyncEngineTableTest, PerUserOutcomeTable) {
  // Each field left empty expects nothing: no stored names, no activity, no releases; an unset
  // `before` or `account` is skipped.
  struct Case {
    std::string name{};
    std::function<void(SyncWorld&)> before{};
    std::vector<UserInfo> users{};
    std::vector<std::string> notFound{};
    std::vector<std::string> forbidden{};
    std::string_view idType = kIdTypeID;
    std::vector<std::string> verifier{};  // stored names after the answer
    std::vector<std::string> random{};
    std::function<void(SyncWorld&)> account{};  // checks of the local accounts
    std::vector<std::string> activity{};
    std::vector<std::string> released{};
  };
  // These two answers are built before the table because the comma one needs its display name
  // changed after Info.
  UserInfo renamed_ops = Info("u10", "Ops.Lead", kStatusDisabled, kPrivilegeGeneral);
  UserInfo comma = Info("u11", "lee", kStatusDisabled, kPrivilegeGeneral);
  comma.displayName = "Last, First";
  const Case cases[] = {
      {.name = "invalid, has a row, account exists",
       .before =
           [](SyncWorld& t) {
             // bob has an account with sessions and a stored row, and the answer says his id was
             // not found; the expected outcome is sessions ended, account disabled but kept, both
             // rows removed and the sign-in released as forbidden.
             t.machine().AddAccount("bob");
             t.machine().AddSession("bob");
             t.machine().AddSession("bob");  // a second session ends too
             t.Store(Info("u2", "bob"));
           },
       .notFound = {"u2"},
       .account =
           [](SyncWorld& t) {
             ASSERT_TRUE(t.machine().Find("bob").has_value()) << "the account itself stays";
             EXPECT_FALSE(t.Enabled("bob"));
             EXPECT_FALSE(t.HasSession("bob"));
           },
       .activity = {"user_signed_out bob", "user_disabled bob"},
       .released = {"bob!"}},
      {.name = "invalid (unlicensed, by name), has a row, account already disabled, no session",
       .before =
           [](SyncWorld& t) {
             // The account is created disabled; with no session and nothing to change no activity
             // is expected, and the unlicensed user is matched by the typed name "BOB" yet
             // released under the stored "bob".
             t.machine().AddAccount("bob", Group::kNone, false);
             t.Store(Info("u2", "bob"));
           },
       .users = {Info("u2", "BOB", kStatusActive, kPrivilegeGeneral, false)},
       .idType = kIdTypeUsername,
       .account = [](SyncWorld& t) { EXPECT_FALSE(t.Enabled("bob")); },
       .released = {"bob!"}},
      {.name = "invalid, has a row, no account",
       .before = [](SyncWorld& t) { t.Store(Info("u2", "bob")); },
       .forbidden = {"u2"},
       .released = {"bob!"}},
      {.name = "invalid, no row",
       .before =
           [](SyncWorld& t) {
             // The ids in notFound and forbidden match no stored row, so carol's rows and account
             // stay as they were and nothing is released.
             t.machine().AddAccount("carol");
             t.Store(Info("u3", "carol"));
           },
       .notFound = {"u9"},
       .forbidden = {"u8"},
       .verifier = {"carol"},
       .random = {"carol"},
       .account = [](SyncWorld& t) { EXPECT_TRUE(t.Enabled("carol")); }},
      {.name = "invalid by name, no row: the typed name is still released",
       .notFound = {"dave"},
       .idType = kIdTypeUsername,
       .released = {"dave!"}},
      {.name = "valid, reserved name",
       .before = [](SyncWorld& t) { t.machine().AddAccount("Guest", Group::kNone, false); },
       .users = {Info("g1", "GUEST"), Info("k1", "KavoOrraiaAccount")},
       .account = [](SyncWorld& t) { EXPECT_FALSE(t.Enabled("Guest")); },
       .released = {"KavoOrraiaAccount", "GUEST"}},
      {.name = "valid, no account",
       .users = {Info("u4", "erin")},
       .verifier = {"erin"},
       .random = {"erin"},
       .account = [](SyncWorld& t) { EXPECT_FALSE(t.machine().Find("erin").has_value()); },
       .released = {"erin"}},
      {.name = "valid, the stored name differs and its account exists",
       .before =
           [](SyncWorld& t) {
             // A stored name that differs from the answer's name renames the account: "frank" is
             // gone, "franklin" exists with the new full name and without the session, and both
             // rows move to the new name.
             t.machine().AddAccount("frank", Group::kAdministrators);
             t.machine().AddSession("frank");
             t.Store(Info("u5", "frank", kStatusActive, kPrivilegeAdministrator));
           },
       .users = {Info("u5", "franklin", kStatusActive, kPrivilegeAdministrator)},
       .verifier = {"franklin"},
       .random = {"franklin"},
       .account =
           [](SyncWorld& t) {
             EXPECT_FALSE(t.machine().Find("frank").has_value());
             ASSERT_TRUE(t.machine().Find("franklin").has_value());
             EXPECT_EQ(t.machine().Find("franklin")->full_name, "Full franklin");
             EXPECT_FALSE(t.HasSession("franklin"));
           },
       .activity = {"user_renamed frank franklin"},
       .released = {"franklin"}},
      {.name = "valid, account exists under the new name",
       .before =
           [](SyncWorld& t) {
             // A disable plus an administrator-to-sudo change: the session is ended before the
             // disable, and sudo keeps the account in the administrators group.
             t.machine().AddAccount("gina", Group::kAdministrators);
             t.machine().AddSession("gina");
             t.Store(Info("u6", "gina", kStatusActive, kPrivilegeAdministrator));
           },
       .users = {Info("u6", "gina", kStatusDisabled, kPrivilegeSudo)},
       .verifier = {"gina"},
       .random = {"gina"},
       .account =
           [](SyncWorld& t) {
             EXPECT_FALSE(t.Enabled("gina"));
             EXPECT_TRUE(t.machine().Find("gina")->administrator) << "sudo stays an administrator";
           },
       .activity = {"user_signed_out gina", "user_disabled gina",
                    "user_privilege_changed gina admin admin (password required sudo)"},
       .released = {"gina"}},
      {.name = "valid, the local account differs in letter case only",
       .before =
           [](SyncWorld& t) {
             // The account is never renamed for case alone: it stays "ops.lead", while the rows
             // and records take the answer's "Ops.Lead" and the disable and demotion still apply.
             t.machine().AddAccount("ops.lead", Group::kAdministrators);
             t.Store(Info("u10", "ops.lead", kStatusActive, kPrivilegeAdministrator));
           },
       .users = {renamed_ops},
       .verifier = {"Ops.Lead"},
       .random = {"Ops.Lead"},
       .account =
           [](SyncWorld& t) {
             ASSERT_TRUE(t.machine().Find("ops.lead").has_value()) << "never renamed for case";
             EXPECT_FALSE(t.Enabled("ops.lead"));
             EXPECT_FALSE(t.machine().Find("ops.lead")->administrator);
             EXPECT_TRUE(t.machine().Find("ops.lead")->user);
           },
       .activity = {"user_disabled Ops.Lead", "user_privilege_changed Ops.Lead admin general user"},
       .released = {"Ops.Lead"}},
      {.name = "valid, a comma in the full name together with a disable and a demotion",
       .before =
           [](SyncWorld& t) {
             t.machine().AddAccount("lee", Group::kAdministrators);
             t.Store(Info("u11", "lee", kStatusActive, kPrivilegeAdministrator));
           },
       .users = {comma},
       .verifier = {"lee"},
       .random = {"lee"},
       .account =
           [](SyncWorld& t) {
             EXPECT_FALSE(t.Enabled("lee"));
             EXPECT_FALSE(t.machine().Find("lee")->administrator);
             EXPECT_THAT(t.machine().Find("lee")->full_name, ::testing::StartsWith("Last"));
           },
       .activity = {"user_disabled lee", "user_privilege_changed lee admin general user"},
       .released = {"lee"}},
      {.name = "valid, two local accounts match only by letter case",
       .before =
           [](SyncWorld& t) {
             // When two local accounts match the answer's name only by letter case, neither is
             // touched, yet the sign-in is still released.
             t.machine().AddAccount("kim", Group::kAdministrators);
             t.machine().AddAccount("Kim", Group::kAdministrators);
           },
       .users = {Info("u12", "KIM", kStatusDisabled, kPrivilegeGeneral)},
       .account =
           [](SyncWorld& t) {
             for (const char* name : {"kim", "Kim"}) {
               EXPECT_TRUE(t.Enabled(name)) << name;
               EXPECT_TRUE(t.machine().Find(name)->administrator) << name;
             }
           },
       .released = {"KIM"}},
      {.name = "invalid, two local accounts match the stored name only by letter case",
       .before =
           [](SyncWorld& t) {
             // The same ambiguity for an invalid user: neither account is disabled, so the rows
             // stay for a later sync while the sign-in is released as forbidden.
             t.machine().AddAccount("kim");
             t.machine().AddAccount("KIM");
             t.Store(Info("u12", "Kim"));
           },
       .notFound = {"u12"},
       .verifier = {"Kim"},
       .random = {"Kim"},
       .account =
           [](SyncWorld& t) {
             EXPECT_TRUE(t.Enabled("kim"));
             EXPECT_TRUE(t.Enabled("KIM"));
           },
       .released = {"Kim!"}},
      {.name = "valid, unchanged: no directory privilege or local_admin, both the users group",
       .before =
           [](SyncWorld& t) {
             // An empty privilege and local_admin both leave the accounts outside the
             // administrators group, so unchanged users produce no activity.
             t.machine().AddAccount("hana");
             t.machine().AddAccount("ivan");
             t.Store(Info("u14", "hana"));
             t.Store(Info("u15", "ivan"));
           },
       .users = {Info("u14", "hana", kStatusActive, ""),
                 Info("u15", "ivan", kStatusActive, kPrivilegeLocalAdmin)},
       .verifier = {"hana", "ivan"},
       .random = {"hana", "ivan"},
       .account =
           [](SyncWorld& t) {
             for (const char* name : {"hana", "ivan"}) {
               EXPECT_TRUE(t.Enabled(name)) << name;
               EXPECT_FALSE(t.machine().Find(name)->administrator) << name;
             }
           },
       .released = {"ivan", "hana"}},
      {.name = "valid, renamed onto an account the directory does not manage",
       .before =
           [](SyncWorld& t) {
             // "root2" has an account but no stored row, so it is not moved aside; the rename
             // waits, the rows keep "max", and the sign-in is released under the new name.
             t.machine().AddAccount("max");
             t.machine().AddAccount("root2");
             t.Store(Info("u13", "max"));
           },
       .users = {Info("u13", "root2")},
       .verifier = {"max"},
       .random = {"max"},
       .account =
           [](SyncWorld& t) {
             EXPECT_TRUE(t.machine().Find("max").has_value()) << "the rename waits";
             EXPECT_TRUE(t.machine().Find("root2").has_value()) << "never moved aside";
             EXPECT_FALSE(t.machine().Find("root2-1").has_value());
           },
       .released = {"root2"}},
      {.name = "valid, an answer whose idType is neither ID nor Username",
       .before =
           [](SyncWorld& t) {
             // With an unknown idType, notFound and forbidden entries and the unlicensed user are
             // all ignored, while the licensed nina is still applied and released.
             t.machine().AddAccount("nina");
             t.machine().AddAccount("olga");
             t.Store(Info("u14", "nina"));
             t.Store(Info("u15", "olga"));
           },
       .users = {Info("u14", "nina", kStatusDisabled, kPrivilegeGeneral),
                 Info("u15", "olga", kStatusActive, kPrivilegeGeneral, false)},
       .notFound = {"u14"},
       .forbidden = {"olga"},
       .idType = "Other",
       .verifier = {"nina", "olga"},
       .random = {"nina", "olga"},
       .account =
           [](SyncWorld& t) {
             EXPECT_FALSE(t.Enabled("nina")) << "the licensed user is applied";
             EXPECT_TRUE(t.Enabled("olga")) << "not-found, forbidden and unlicensed do nothing";
           },
       .activity = {"user_disabled nina"},
       .released = {"nina"}},
  };
  std::string skipped;
  // A kind this machine cannot run is noted and skipped; GTEST_SKIP comes only after the loop, so
  // the available kinds still run every case.
  for (const auto& kind : MachineKinds()) {
    if (std::string why = kind.unavailable(); !why.empty()) {
      skipped += kind.name + ": " + why + "; ";
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(kind.name + ": " + c.name);
      // Each case gets a fresh world, so rows, accounts and releases from one case never reach the
      // next.
      SyncWorld fresh(kind.make());
      fresh.SetUp();
      if (c.before) c.before(fresh);
      fresh.Apply(c.users, c.notFound, c.forbidden, std::string(c.idType));
      EXPECT_THAT(fresh.VerifierNames(), ::testing::UnorderedElementsAreArray(c.verifier));
      EXPECT_THAT(fresh.RandomNames(), ::testing::UnorderedElementsAreArray(c.random));
      if (c.account) c.account(fresh);
      EXPECT_THAT(fresh.Activities(), ::testing::ElementsAreArray(c.activity));
      EXPECT_THAT(fresh.login_.released, ::testing::ElementsAreArray(c.released));
      fresh.TearDown();
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Runs `test` on a fresh world of each machine kind; skips (after the others ran) the kinds
// this machine cannot run.
void OnEachMachine(const std::function<void(SyncWorld&, const std::string& kind)>& test) {
  std::string skipped;
  for (const auto& kind : MachineKinds()) {
    if (std::string why = kind.unavailable(); !why.empty()) {
      skipped += kind.name + ": " + why + "; ";
      continue;
    }
    SCOPED_TRACE(kind.name);
    SyncWorld world(kind.make());
    world.SetUp();
    // TearDown runs only when test returns; a fatal assertion inside it returns from the lambda,
    // not from this loop.
    test(world, kind.name);
    world.TearDown();
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(SyncEngineMachinesTest, RenameOntoAManagedNameMovesThatAccountAsideWithItsRows) {
  OnEachMachine([](SyncWorld& t, const std::string&) {
    // hank is renamed onto henry, which has its own account and rows; henry-1 is taken too, so the
    // other account is moved to henry-2, its rows follow it, and henry's session is ended.
    t.machine().AddAccount("hank");
    t.machine().AddAccount("henry");
    t.machine().AddAccount("henry-1");
    t.machine().AddSession("henry");
    t.Store(Info("u7", "hank"));
    t.Store(Info("u8", "henry"));
    t.Apply({Info("u7", "henry")});
    EXPECT_FALSE(t.machine().Find("hank").has_value());
    EXPECT_TRUE(t.machine().Find("henry").has_value());
    EXPECT_TRUE(t.machine().Find("henry-2").has_value()) << "the other account, moved aside";
    EXPECT_FALSE(t.HasSession("henry"));
    EXPECT_THAT(t.Activities(), ElementsAre("user_renamed hank henry"));
    EXPECT_THAT(t.VerifierNames(), UnorderedElementsAre("henry", "henry-2"))
        << "the moved account's rows follow it";
    EXPECT_THAT(t.RandomNames(), UnorderedElementsAre("henry", "henry-2"));

    // Its own rename later starts from where it really is, not from the name it lost.
    t.Apply({Info("u8", "hal")});
    EXPECT_TRUE(t.machine().Find("henry").has_value()) << "the first user keeps its account";
    EXPECT_TRUE(t.machine().Find("hal").has_value());
    EXPECT_FALSE(t.machine().Find("henry-2").has_value());
  });
}

TEST(SyncEngineMachinesTest, ABusyRenameIsTriedAgainWithTheRowsUnderTheOldName) {
  OnEachMachine([](SyncWorld& t, const std::string& kind) {
    // RenameBusyOnce makes the first rename fail, so the rows stay under "pat", the account's real
    // name, while the sign-in is released as "patricia"; the second Apply then finds the same
    // difference and completes the rename.
    t.machine().AddAccount("pat");
    t.Store(Info("u1", "pat"));
    t.machine().RenameBusyOnce();
    std::string log = t.ApplyLogged({Info("u1", "patricia")});
    EXPECT_THAT(log, HasSubstr("ForceRename from pat to patricia ("));
    EXPECT_TRUE(t.machine().Find("pat").has_value());
    EXPECT_THAT(t.VerifierNames(), ElementsAre("pat")) << "the name the account really has";
    EXPECT_THAT(t.RandomNames(), ElementsAre("pat"));
    EXPECT_THAT(t.login_.released, ElementsAre("patricia"));

    t.Apply({Info("u1", "patricia")});
    EXPECT_FALSE(t.machine().Find("pat").has_value());
    EXPECT_TRUE(t.machine().Find("patricia").has_value());
    EXPECT_THAT(t.VerifierNames(), ElementsAre("patricia"));
    EXPECT_THAT(t.Activities(), ElementsAre("user_renamed pat patricia"));
    if (kind == "Linux") {
      auto& linux_machine = dynamic_cast<accounts::testing::LinuxTestMachine&>(t.machine());
      EXPECT_TRUE(linux_machine.HomeExists("patricia")) << "the default home folder moves";
      EXPECT_FALSE(linux_machine.HomeExists("pat"));
      EXPECT_EQ(linux_machine.PrimaryGroup("patricia"), "patricia") << "the private group too";
    }
  });
}

TEST(SyncEngineMachinesTest, SignOutIsRecordedOnlyWhenSomethingWasEnded) {
  OnEachMachine([](SyncWorld& t, const std::string&) {
    // PasswordExpired signs quinn out on each sync, but a record is written only when a session
    // was actually ended; two sessions ended together give one record.
    t.machine().AddAccount("quinn");
    t.Store(Info("u1", "quinn"));
    for (int sync = 0; sync < 2; ++sync) t.Apply({Info("u1", "quinn", "PasswordExpired")});
    EXPECT_THAT(t.Activities(), IsEmpty()) << "no session, nothing signed out";
    t.machine().AddSession("quinn");
    t.machine().AddSession("quinn");
    t.Apply({Info("u1", "quinn", "PasswordExpired")});
    EXPECT_FALSE(t.HasSession("quinn"));
    EXPECT_THAT(t.Activities(), ElementsAre("user_signed_out quinn"));
  });
}

TEST_F(SyncEngineTest, FailedSignOutLeavesTheAccountUntouched) {
  // Every session logoff fails with code 5; the machine file's bytes must stay identical, so
  // neither ivan's disable nor jill's disable and demotion runs after a failed sign-out.
  sim().AddAccount("ivan");
  sim().AddSession("1", "ivan");
  sim().AddAccount("jill", "Administrators");
  sim().AddSession("2", "jill");
  Store(Info("u8", "ivan"));
  Store(Info("u9", "jill", "Active", "administrator"));
  sim().api().failures().Fail(Op::kLogoffSession, base::Error::WithCode(5, "denied"));
  const std::string before = sim().Bytes();
  std::string log = ApplyLogged({Info("u9", "jill", "Disabled", "general")}, {"u8"});
  EXPECT_EQ(sim().Bytes(), before);
  EXPECT_THAT(log, HasSubstr("user.Logout ivan "));
  EXPECT_THAT(log, HasSubstr("user.Logout jill ("));
  EXPECT_THAT(Activities(), IsEmpty());
  // ivan's rows stay until his account is disabled, so the next sync tries again; both
  // sign-ins are released.
  EXPECT_THAT(VerifierNames(), UnorderedElementsAre("ivan", "jill"));
  EXPECT_THAT(login_.released, ElementsAre("ivan!", "jill"));
}

TEST_F(SyncEngineTest, ReservedNamesInAnyLetterCaseAreNeverRemovedOrChanged) {
  // IsReservedName ignores letter case, as all four spellings show.
  for (const char* name : {"Guest", "GUEST", "KAVOORRAIAACCOUNT", "kavoorraiaAccount"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(accounts::IsReservedName(name));
  }
  sim().AddAccount("GUEST");
  sim().AddSession("1", "GUEST");
  // A row under a reserved name (as an older agent might have left it) is not removed either.
  Store(Info("g1", "Guest"));
  const std::string before = sim().Bytes();
  Apply({}, {"guest"}, {}, "Username");
  EXPECT_EQ(sim().Bytes(), before);
  EXPECT_THAT(VerifierNames(), ElementsAre("Guest"));
  EXPECT_THAT(login_.released, ElementsAre("Guest!"));
}

TEST(PrivilegeLowering, OnlyTheFourPairsLower) {
  // Checks all 25 ordered pairs; only the four listed lower, and the capitalised "Administrator"
  // lowers nothing, so the comparison is case sensitive.
  const std::string privileges[] = {"administrator", "sudo", "local_admin", "general",
                                    "Administrator"};
  const std::set<std::pair<std::string, std::string>> lowered = {{"administrator", "sudo"},
                                                                 {"administrator", "general"},
                                                                 {"sudo", "general"},
                                                                 {"local_admin", "general"}};
  for (const std::string& from : privileges) {
    for (const std::string& to : privileges) {
      EXPECT_EQ(isPrivilegeLowered(from, to), lowered.count({from, to}) == 1)
          << from << " => " << to;
    }
  }
}

TEST(SyncEngineTableTest, SignOutReasonsBeforeTheAccountIsChanged) {
  struct Case {
    // `group` is kim's starting group; the stored privilege and the answer's privilege decide
    // whether a demotion signs kim out before the account changes.
    std::string status, stored_privilege, group, privilege;
    bool new_password;
    std::string reason;  // empty: no sign-out
  } cases[] = {
      {"Active", "general", "", "general", true, "kim password changed"},
      {"PasswordExpired", "general", "", "general", false, "kim status not active"},
      {"", "general", "", "general", false, "kim status not active"},
      {"Active", "administrator", "Administrators", "general", false,
       "kim privilege lower administrator => general"},
      // sudo keeps the administrators group: nothing the session holds changes.
      {"Active", "administrator", "Administrators", "sudo", false, ""},
      {"Active", "administrator", "Administrators", "local_admin", false, ""},
      {"Active", "general", "", "administrator", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.privilege);
    SyncWorld t;
    t.SetUp();
    t.sim().AddAccount("kim", c.group);
    t.sim().AddSession("1", "kim");
    t.Store(Info("u1", "kim", "Active", c.stored_privilege));
    UserInfo u = Info("u1", "kim", c.status, c.privilege);
    // A different verifier marks a new password, which both signs out and sets PwDirty; every
    // other case expects PwDirty false.
    if (c.new_password) u.srpVerifier = "another";
    std::string log = t.ApplyLogged({u});
    EXPECT_EQ(t.HasSession("kim"), c.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_THAT(log, HasSubstr(c.reason));
    }
    auto random = t.random_.GetUser("u1", "");
    ASSERT_TRUE(random.has_value());
    EXPECT_EQ(random->PwDirty, c.new_password);
    t.TearDown();
  }
}

TEST_F(SyncEngineTest, AFailedWriteRollsBackThatUserAlone) {
  // The verifier database refuses one user's row: that user's random-key row goes too.
  ASSERT_THAT(verifier_->ExecSqls({{"CREATE TRIGGER refuse BEFORE INSERT ON user_table WHEN "
                                    "NEW.userid = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                    {}}}),
              IsOk());
  std::string log = ApplyLogged({Info("u1", "amy"), Info("bad", "bert"), Info("u3", "cleo")});
  EXPECT_THAT(log, HasSubstr("fail to insert into verifier db ("));
  EXPECT_THAT(VerifierNames(), UnorderedElementsAre("amy", "cleo"));
  EXPECT_THAT(RandomNames(), UnorderedElementsAre("amy", "cleo"));
  // bert's sign-in is released even though his rows were rolled back, and releases come in the
  // reverse of answer order.
  EXPECT_THAT(login_.released, ElementsAre("cleo", "bert", "amy"));
}

TEST_F(SyncEngineTest, SignInsAreReleasedAfterTheRowsAreCommitted) {
  // Opens a second connection inside every release, which sees only committed rows, so "stored"
  // proves each user's rows were committed before that user's sign-in was released.
  struct PeekingLogin : RecordingLoginManager {
    SyncWorld* test;
    std::vector<std::string> seen;
    void Done(const accounts::UserCtx& record, bool forbidden) override {
      // A fresh connection sees only committed rows.
      vault::db::randomDb other;
      EXPECT_THAT(other.InitWithPath(test->data_.File("random.db")), IsOk());
      seen.push_back(other.GetUser(record.UserID, "").has_value() ? "stored" : "missing");
      RecordingLoginManager::Done(record, forbidden);
    }
  } login;
  login.test = this;
  // Built positionally with its own login manager; the empty last element leaves
  // keepWithoutAccount unset.
  SyncEngine engine(SyncLinks{accounts_,
                              lock_,
                              *store_,
                              recorder_,
                              login,
                              [](const cloud::protocol::GetUsers&) { return base::Error(); },
                              {}});
  engine.syncUsers({}, {}, {}, {Info("u1", "amy"), Info("u2", "ben")}, "ID");
  EXPECT_THAT(login.seen, ElementsAre("stored", "stored"));
}

TEST_F(SyncEngineTest, LockFailureAppliesNothing) {
  // With the lock refused, nothing is written and no sign-in is released; the failure shows only
  // in the log.
  lock_.fail = base::Error::New("busy");
  std::string log = ApplyLogged({Info("u1", "amy")});
  EXPECT_THAT(log, HasSubstr("lock user.SyncCritical, busy"));
  EXPECT_THAT(VerifierNames(), IsEmpty());
  EXPECT_THAT(login_.released, IsEmpty());
}

// ---- SyncUser ----

TEST_F(SyncEngineTest, FirstLocalSyncRunsRemotelyThenLocally) {
  // AMY's stored row matches the amy account regardless of case, guest is never asked about, and
  // gone has a stored row but no account, so it is dropped.
  sim().AddAccount("amy");
  sim().AddAccount("guest");
  sim().AddAccount("ben");
  Store(Info("u1", "AMY"));
  Store(Info("u9", "gone"));
  ScopedLogSink logged;
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
  std::string log = logged.Text();
  EXPECT_THAT(log, HasSubstr("user 'amy' is a new user, sync remotely"));
  EXPECT_THAT(VerifierNames(), ElementsAre("AMY")) << "the row without an account is dropped";
  EXPECT_THAT(RandomNames(), ElementsAre("AMY"));
  // The first local sync goes remote: stored ids are asked for by ID, then accounts without a row
  // by Username.
  EXPECT_THAT(sent_, ElementsAre(R"({"users":[{"id":"u1","version":7}],"idType":"ID"})",
                                 R"({"users":[{"id":"ben","version":0}],"idType":"Username"})"));
  // guest is left out, so only the two non-reserved account names are remembered.
  EXPECT_THAT(engine_->lastLocalUsernames(), ElementsAre("amy", "ben"));

  // Nothing new: local, the stored record is applied to its account.
  sent_.clear();
  sim().AddSession("1", "amy");
  // No new account since the last sync, so nothing is sent and the stored record is applied to the
  // account: the full name comes from the row, and the session stays.
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_EQ(sim().Find("amy")->full_name, "Full AMY");
  EXPECT_TRUE(HasSession("amy")) << "a local sync signs nobody out";
  EXPECT_THAT(Activities(), IsEmpty());

  // A new account turns the next local sync remote again.
  sim().AddAccount("cleo");
  // cleo is new, so the sync goes remote again and ben, still without a row, is asked about once
  // more with cleo.
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
  EXPECT_THAT(
      sent_,
      ElementsAre(
          R"({"users":[{"id":"u1","version":7}],"idType":"ID"})",
          R"({"users":[{"id":"ben","version":0},{"id":"cleo","version":0}],"idType":"Username"})"));
}

TEST_F(SyncEngineTest, NoLocalAccountEmptiesTheDatabasesAndSendsNothing) {
  // The only account is reserved, so no account matches any row: both databases are emptied and no
  // request is sent.
  sim().AddAccount("Guest");
  Store(Info("u1", "amy"));
  EXPECT_THAT(engine_->SyncUser(false), IsOk());
  EXPECT_THAT(VerifierNames(), IsEmpty());
  EXPECT_THAT(RandomNames(), IsEmpty());
  EXPECT_THAT(sent_, IsEmpty());
}

// Directory sign-in on: a stored user without an account waits for its first sign-in; the
// remote sync asks for it by id like every other row, and the local sync leaves it alone.
TEST_F(SyncEngineTest, UsersKeptForAFirstSignInStayStoredAndAreAskedFor) {
  sim().AddAccount("amy");
  Store(Info("u1", "amy"));
  Store(Info("u2", "zoe"));
  Store(Info("u3", "dropped"));
  // Only zoe is kept without an account; "dropped" loses its rows while zoe's are kept and asked
  // for by id.
  MakeEngine([](const accounts::UserCtx& row) { return row.Username == "zoe"; });
  EXPECT_THAT(engine_->SyncUser(false), IsOk());
  EXPECT_THAT(VerifierNames(), UnorderedElementsAre("amy", "zoe"));
  EXPECT_THAT(RandomNames(), UnorderedElementsAre("amy", "zoe"));
  ASSERT_THAT(sent_, SizeIs(1));
  EXPECT_THAT(sent_[0], HasSubstr(R"("id":"u2")"));
  EXPECT_THAT(engine_->SyncUser(true), IsOk()) << "zoe has no account to modify";
  EXPECT_FALSE(sim().Find("zoe").has_value());
}

TEST_F(SyncEngineTest, LocalSyncGivesTheLastModifyResult) {
  // ben and dan each have a twin that differs in letter case, so their Modify fails alone.
  for (const char* name : {"amy", "ben", "Ben", "cleo", "dan", "DAN"}) sim().AddAccount(name);
  // The first sync records the accounts, so the following local syncs find nothing new and stay
  // local.
  EXPECT_THAT(engine_->SyncUser(false), IsOk());  // remembers the accounts
  Store(Info("u1", "amy"));
  Store(Info("u2", "ben"));
  Store(Info("u3", "cleo"));
  ScopedLogSink logged;
  // Only the last Modify's result is returned: ben's ambiguous failure is logged and the loop goes
  // on to cleo.
  EXPECT_THAT(engine_->SyncUser(true), IsOk()) << "the second of three failed, the last did not";
  EXPECT_THAT(logged.Text(), HasSubstr("Modify user ben failed"));
  EXPECT_EQ(sim().Find("cleo")->full_name, "Full cleo") << "the loop went on";

  Store(Info("u4", "dan"));
  // With dan's row stored last, his ambiguous failure is what the sync returns.
  EXPECT_THAT(engine_->SyncUser(true), IsError(accounts::ErrUserNameAmbiguous()))
      << "the last one failed";
}

// A new account found while the request cannot go out (no connection) is asked about again by
// the next local sync, not forgotten until the next remote one.
TEST_F(SyncEngineTest, NewAccountNotAskedAboutIsAskedAgainByTheNextLocalSync) {
  sim().AddAccount("amy");
  // amy is remembered; ben is added afterwards while sending fails, so that sync returns an error.
  EXPECT_THAT(engine_->SyncUser(false), IsOk());
  sim().AddAccount("ben");
  send_error_ = base::Error::New("not connected to the cloud");
  {
    ScopedLogSink quiet;  // keeps the expected failure's entries out of the test output
    EXPECT_FALSE(engine_->SyncUser(true).ok());
  }
  sent_.clear();
  send_error_ = {};
  // Once sending works, ben is still asked about, together with amy, who has no row either.
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
  EXPECT_THAT(sent_, ElementsAre(R"({"users":[{"id":"amy","version":0},{"id":"ben","version":0}],)"
                                 R"("idType":"Username"})"));
}

TEST_F(SyncEngineTest, FailedQueueingIsReturned) {
  sim().AddAccount("amy");
  send_error_ = base::Error::New("websocket timeout");
  ScopedLogSink logged;
  // The queueing error is returned with its text unchanged and also logged.
  base::Error err = engine_->SyncUser(false);
  std::string log = logged.Text();
  EXPECT_EQ(err.Text(), "websocket timeout");
  EXPECT_THAT(log, HasSubstr("Failed to buffer response 'websocket timeout'"));
}

}  // namespace
}  // namespace orra::directory
