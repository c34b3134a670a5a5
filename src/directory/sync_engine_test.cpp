#include "directory/sync_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "accounts/testing/simulated_machine.h"
#include "accounts/user_platform.h"
#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"
#include "vault/protector.h"

namespace orra::directory {
namespace {

using cloud::protocol::UserInfo;
using ::orra::base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Op = platform::fake::SimulatedAccounts::Op;

constexpr uint32_t kEnabled = accounts::testing::kRegularFlags;
constexpr uint32_t kDisabled = kEnabled | platform::kFlagAccountDisable;

class CountingLock : public core::ISystemLock {
 public:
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
class RecordingLoginManager : public login::ILoginManager {
 public:
  base::Result<accounts::UserCtx> Request(std::string_view, std::chrono::seconds) override {
    return base::Fail(base::Error::New("not used"));
  }
  void Done(const accounts::UserCtx& record, bool forbidden) override {
    released.push_back(record.Username + (forbidden ? "!" : ""));
    records.push_back(record);
  }
  std::vector<std::string> released;
  std::vector<accounts::UserCtx> records;
};

UserInfo Info(std::string id, std::string name, std::string status = "Active",
              std::string privilege = "general", bool license = true) {
  UserInfo u;
  u.id = std::move(id);
  u.username = std::move(name);
  u.displayName = "Full " + u.username;
  u.hashType = "bcrypt";
  u.hashMeta = "cost=10";
  u.srpVerifier = "v-" + u.id;
  u.srpSalt = "s-" + u.id;
  u.userStatus = std::move(status);
  u.uid = 1000;
  u.gid = 100;
  u.totpKey = "totp";
  u.privilege = std::move(privilege);
  u.version = 7;
  u.license = license;
  return u;
}

// The engine over a simulated machine and real database files in a throw-away folder.
struct SyncWorld {
  void SetUp() {
    std::filesystem::create_directories(data_.File("data"));
    setenv("ORRA_REGISTRY_ROOT", (data_.root() + "/registry").c_str(), 1);
    std::string bytes(32, '\x5a');
    ASSERT_THAT(key_.Set(bytes), IsOk());
    ASSERT_THAT(random_.InitWithPath(data_.File("random.db")), IsOk());
    ASSERT_THAT(verifier_->InitWithPath(key_, data_.File("data/verifier.db")), IsOk());
    ASSERT_THAT(activityDb_.InitWithPath(data_.File("activity.db")), IsOk());
    store_ = std::make_unique<DbUserStore>(random_, [this] { return verifier_; });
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
    });
  }
  void TearDown() { unsetenv("ORRA_REGISTRY_ROOT"); }

  // Applies one answer with the stored rows read just before, as the User handler does.
  void Apply(const std::vector<UserInfo>& users, const std::vector<std::string>& notFound = {},
             const std::vector<std::string>& forbidden = {}, const std::string& idType = "ID") {
    auto stored = store_->ListUsers();
    ASSERT_TRUE(stored.has_value());
    engine_->syncUsers(*stored, notFound, forbidden, users, idType);
    EXPECT_FALSE(lock_.held);
  }
  std::string ApplyLogged(const std::vector<UserInfo>& users,
                          const std::vector<std::string>& notFound = {},
                          const std::vector<std::string>& forbidden = {},
                          const std::string& idType = "ID") {
    ::testing::internal::CaptureStdout();
    Apply(users, notFound, forbidden, idType);
    return ::testing::internal::GetCapturedStdout();
  }
  // Stores a row as an earlier answer would have.
  void Store(const UserInfo& u) {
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
    for (const auto& record : activityDb_.ListActivityCache(1000).rows) {
      std::string line = record.Event;
      const auto& args = *record.DisplayArgs;
      for (size_t i = 0; i + 1 < args.size(); ++i) line += " " + args[i];
      EXPECT_EQ(args.back(), "ORRA-PC");
      out.push_back(line);
    }
    return out;
  }
  bool Enabled(const std::string& name) {
    return (machine_.Find(name)->flags & platform::kFlagAccountDisable) == 0;
  }
  bool HasSession(const std::string& name) {
    for (const auto& s : machine_.Load().sessions) {
      if (accounts::SameUsername(s.user, name)) return true;
    }
    return false;
  }

  core::testing::TempDataFolder data_;
  accounts::testing::SimulatedMachineFile machine_;
  accounts::UserPlatform accounts_{machine_.api()};
  CountingLock lock_;
  vault::Protector key_;
  vault::db::randomDb random_;
  std::shared_ptr<vault::db::verifierDb> verifier_ = std::make_shared<vault::db::verifierDb>();
  vault::db::activityDb activityDb_;
  activity::ActivityCache cache_{activityDb_, "ORRA-PC"};
  BatchedActivityRecorder recorder_{cache_};
  RecordingLoginManager login_;
  std::vector<std::string> sent_;
  base::Error send_error_;
  std::unique_ptr<DbUserStore> store_;
  std::unique_ptr<SyncEngine> engine_;
};

class SyncEngineTest : public ::testing::Test, public SyncWorld {
 protected:
  void SetUp() override { SyncWorld::SetUp(); }
  void TearDown() override { SyncWorld::TearDown(); }
};

TEST_F(SyncEngineTest, NewUserWithAccountIsStoredAppliedAndReleased) {
  machine_.AddAccount("alice", "Administrators", kDisabled);
  Apply({Info("u1", "alice", "Active", "general")});
  EXPECT_THAT(VerifierNames(), ElementsAre("alice"));
  auto random = random_.GetUser("u1", "");
  ASSERT_TRUE(random.has_value());
  EXPECT_TRUE(random->PwDirty);
  EXPECT_EQ(random->FullName, "Full alice");
  EXPECT_TRUE(Enabled("alice"));
  EXPECT_EQ(machine_.Find("alice")->full_name, "Full alice");
  EXPECT_THAT(machine_.Members("Administrators"), IsEmpty());
  EXPECT_THAT(Activities(), ElementsAre("user_signed_out alice", "user_enabled alice",
                                        "user_privilege_changed alice admin general user"));
  EXPECT_THAT(login_.released, ElementsAre("alice"));
}

// The per-user outcome of one answer: databases, account, activity and released sign-ins.
TEST(SyncEngineTableTest, PerUserOutcomeTable) {
  struct Case {
    std::string name;
    std::function<void(SyncWorld&)> before;
    std::vector<UserInfo> users;
    std::vector<std::string> notFound;
    std::vector<std::string> forbidden;
    std::string idType;
    std::vector<std::string> verifier;  // stored names after the answer
    std::vector<std::string> random;
    std::function<void(SyncWorld&)> account;  // checks of the local accounts
    std::vector<std::string> activity;
    std::vector<std::string> released;
  };
  const Case cases[] = {
      {"invalid, has a row, account exists",
       [](SyncWorld& t) {
         t.machine_.AddAccount("bob");
         t.machine_.AddSession("1", "bob");
         t.Store(Info("u2", "bob"));
       },
       {},
       {"u2"},
       {},
       "ID",
       {},
       {},
       [](SyncWorld& t) {
         ASSERT_TRUE(t.machine_.Find("bob").has_value()) << "the account itself stays";
         EXPECT_FALSE(t.Enabled("bob"));
         EXPECT_FALSE(t.HasSession("bob"));
       },
       {"user_signed_out bob", "user_disabled bob"},
       {"bob!"}},
      {"invalid (unlicensed, by name), has a row, account already disabled",
       [](SyncWorld& t) {
         t.machine_.AddAccount("bob", "", kDisabled);
         t.Store(Info("u2", "bob"));
       },
       {Info("u2", "BOB", "Active", "general", false)},
       {},
       {},
       "Username",
       {},
       {},
       [](SyncWorld& t) { EXPECT_FALSE(t.Enabled("bob")); },
       {"user_signed_out bob"},
       {"bob!"}},
      {"invalid, has a row, no account",
       [](SyncWorld& t) { t.Store(Info("u2", "bob")); },
       {},
       {},
       {"u2"},
       "ID",
       {},
       {},
       nullptr,
       {},
       {"bob!"}},
      {"invalid, no row",
       [](SyncWorld& t) {
         t.machine_.AddAccount("carol");
         t.Store(Info("u3", "carol"));
       },
       {},
       {"u9"},
       {"u8"},
       "ID",
       {"carol"},
       {"carol"},
       [](SyncWorld& t) { EXPECT_TRUE(t.Enabled("carol")); },
       {},
       {}},
      {"invalid by name, no row: the typed name is still released",
       nullptr,
       {},
       {"dave"},
       {},
       "Username",
       {},
       {},
       nullptr,
       {},
       {"dave!"}},
      {"valid, reserved name",
       [](SyncWorld& t) { t.machine_.AddAccount("Guest", "", kDisabled); },
       {Info("g1", "GUEST"), Info("k1", "KavoOrraiaAccount")},
       {},
       {},
       "ID",
       {},
       {},
       [](SyncWorld& t) { EXPECT_FALSE(t.Enabled("Guest")); },
       {},
       {"KavoOrraiaAccount", "GUEST"}},
      {"valid, no account",
       nullptr,
       {Info("u4", "erin")},
       {},
       {},
       "ID",
       {"erin"},
       {"erin"},
       [](SyncWorld& t) { EXPECT_FALSE(t.machine_.Find("erin").has_value()); },
       {},
       {"erin"}},
      {"valid, the stored name differs and its account exists",
       [](SyncWorld& t) {
         t.machine_.AddAccount("frank", "Administrators");
         t.machine_.AddSession("1", "frank");
         t.Store(Info("u5", "frank", "Active", "administrator"));
       },
       {Info("u5", "franklin", "Active", "administrator")},
       {},
       {},
       "ID",
       {"franklin"},
       {"franklin"},
       [](SyncWorld& t) {
         EXPECT_FALSE(t.machine_.Find("frank").has_value());
         ASSERT_TRUE(t.machine_.Find("franklin").has_value());
         EXPECT_EQ(t.machine_.Find("franklin")->full_name, "Full franklin");
         EXPECT_FALSE(t.HasSession("franklin"));
       },
       {"user_renamed frank franklin"},
       {"franklin"}},
      {"valid, account exists under the new name",
       [](SyncWorld& t) {
         t.machine_.AddAccount("gina", "Administrators");
         t.Store(Info("u6", "gina", "Active", "administrator"));
       },
       {Info("u6", "gina", "Disabled", "sudo")},
       {},
       {},
       "ID",
       {"gina"},
       {"gina"},
       [](SyncWorld& t) {
         EXPECT_FALSE(t.Enabled("gina"));
         EXPECT_THAT(t.machine_.Members("Administrators"), IsEmpty());
         EXPECT_THAT(t.machine_.Members("Users"), ElementsAre("gina"));
       },
       {"user_signed_out gina", "user_disabled gina",
        "user_privilege_changed gina admin admin (password required sudo)"},
       {"gina"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncWorld fresh;
    fresh.SetUp();
    if (c.before) c.before(fresh);
    fresh.Apply(c.users, c.notFound, c.forbidden, c.idType);
    EXPECT_THAT(fresh.VerifierNames(), ::testing::UnorderedElementsAreArray(c.verifier));
    EXPECT_THAT(fresh.RandomNames(), ::testing::UnorderedElementsAreArray(c.random));
    if (c.account) c.account(fresh);
    EXPECT_THAT(fresh.Activities(), ::testing::ElementsAreArray(c.activity));
    EXPECT_THAT(fresh.login_.released, ::testing::ElementsAreArray(c.released));
    fresh.TearDown();
  }
}

TEST_F(SyncEngineTest, RenameOntoATakenNameMovesTheOtherAccountAside) {
  machine_.AddAccount("hank");
  machine_.AddAccount("henry");
  machine_.AddAccount("henry-1");
  machine_.AddSession("7", "henry");
  Store(Info("u7", "hank"));
  Apply({Info("u7", "henry")});
  EXPECT_FALSE(machine_.Find("hank").has_value());
  EXPECT_TRUE(machine_.Find("henry").has_value());
  EXPECT_TRUE(machine_.Find("henry-2").has_value()) << "the unrelated account, moved aside";
  EXPECT_FALSE(HasSession("henry"));
  EXPECT_THAT(Activities(), ElementsAre("user_renamed hank henry"));
}

TEST_F(SyncEngineTest, FailedSignOutLeavesTheAccountUntouched) {
  machine_.AddAccount("ivan");
  machine_.AddSession("1", "ivan");
  machine_.AddAccount("jill", "Administrators");
  machine_.AddSession("2", "jill");
  Store(Info("u8", "ivan"));
  Store(Info("u9", "jill", "Active", "administrator"));
  machine_.api().failures().Fail(Op::kLogoffSession, base::Error::WithCode(5, "denied"));
  const std::string before = machine_.Bytes();
  std::string log = ApplyLogged({Info("u9", "jill", "Disabled", "general")}, {"u8"});
  EXPECT_EQ(machine_.Bytes(), before);
  EXPECT_THAT(log, HasSubstr("user.Logout ivan "));
  EXPECT_THAT(log, HasSubstr("user.Logout jill ("));
  EXPECT_THAT(Activities(), IsEmpty());
  // The databases follow the directory all the same, and both sign-ins are released.
  EXPECT_THAT(VerifierNames(), ElementsAre("jill"));
  EXPECT_THAT(login_.released, ElementsAre("ivan!", "jill"));
}

TEST_F(SyncEngineTest, ReservedNamesInAnyLetterCaseAreNeverRemovedOrChanged) {
  for (const char* name : {"Guest", "GUEST", "KAVOORRAIAACCOUNT", "kavoorraiaAccount"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(accounts::IsReservedName(name));
  }
  machine_.AddAccount("GUEST");
  machine_.AddSession("1", "GUEST");
  // A row under a reserved name (as an older agent might have left it) is not removed either.
  Store(Info("g1", "Guest"));
  const std::string before = machine_.Bytes();
  Apply({}, {"guest"}, {}, "Username");
  EXPECT_EQ(machine_.Bytes(), before);
  EXPECT_THAT(VerifierNames(), ElementsAre("Guest"));
  EXPECT_THAT(login_.released, ElementsAre("Guest!"));
}

TEST(PrivilegeLowering, OnlyTheFourPairsLower) {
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
    std::string status, stored_privilege, group, privilege;
    bool new_password;
    std::string reason;  // empty: no sign-out
  } cases[] = {
      {"Active", "general", "", "general", true, "kim password changed"},
      {"PasswordExpired", "general", "", "general", false, "kim status not active"},
      {"", "general", "", "general", false, "kim status not active"},
      {"Active", "administrator", "Administrators", "sudo", false,
       "kim privilege lower administrator => sudo"},
      {"Active", "administrator", "Administrators", "local_admin", false, ""},
      {"Active", "general", "", "administrator", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.privilege);
    SyncWorld t;
    t.SetUp();
    t.machine_.AddAccount("kim", c.group);
    t.machine_.AddSession("1", "kim");
    t.Store(Info("u1", "kim", "Active", c.stored_privilege));
    UserInfo u = Info("u1", "kim", c.status, c.privilege);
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
  EXPECT_THAT(login_.released, ElementsAre("cleo", "bert", "amy"));
}

TEST_F(SyncEngineTest, SignInsAreReleasedAfterTheRowsAreCommitted) {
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
  SyncEngine engine(SyncLinks{accounts_, lock_, *store_, recorder_, login,
                              [](const cloud::protocol::GetUsers&) { return base::Error(); }});
  engine.syncUsers({}, {}, {}, {Info("u1", "amy"), Info("u2", "ben")}, "ID");
  EXPECT_THAT(login.seen, ElementsAre("stored", "stored"));
}

TEST_F(SyncEngineTest, LockFailureAppliesNothing) {
  lock_.fail = base::Error::New("busy");
  std::string log = ApplyLogged({Info("u1", "amy")});
  EXPECT_THAT(log, HasSubstr("lock user.SyncCritical, busy"));
  EXPECT_THAT(VerifierNames(), IsEmpty());
  EXPECT_THAT(login_.released, IsEmpty());
}

// ---- SyncUser ----

TEST_F(SyncEngineTest, FirstLocalSyncRunsRemotelyThenLocally) {
  machine_.AddAccount("amy");
  machine_.AddAccount("guest");
  machine_.AddAccount("ben");
  Store(Info("u1", "AMY"));
  Store(Info("u9", "gone"));
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("user 'amy' is a new user, sync remotely"));
  EXPECT_THAT(VerifierNames(), ElementsAre("AMY")) << "the row without an account is dropped";
  EXPECT_THAT(RandomNames(), ElementsAre("AMY"));
  EXPECT_THAT(sent_, ElementsAre(R"({"users":[{"id":"u1","version":7}],"idType":"ID"})",
                                 R"({"users":[{"id":"ben","version":0}],"idType":"Username"})"));
  EXPECT_THAT(engine_->lastLocalUsernames(), ElementsAre("amy", "ben"));

  // Nothing new: local, the stored record is applied to its account.
  sent_.clear();
  machine_.AddSession("1", "amy");
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_EQ(machine_.Find("amy")->full_name, "Full AMY");
  EXPECT_TRUE(HasSession("amy")) << "a local sync signs nobody out";
  EXPECT_THAT(Activities(), IsEmpty());

  // A new account turns the next local sync remote again.
  machine_.AddAccount("cleo");
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
  EXPECT_THAT(
      sent_,
      ElementsAre(
          R"({"users":[{"id":"u1","version":7}],"idType":"ID"})",
          R"({"users":[{"id":"ben","version":0},{"id":"cleo","version":0}],"idType":"Username"})"));
}

TEST_F(SyncEngineTest, NoLocalAccountEmptiesTheDatabasesAndSendsNothing) {
  machine_.AddAccount("Guest");
  Store(Info("u1", "amy"));
  EXPECT_THAT(engine_->SyncUser(false), IsOk());
  EXPECT_THAT(VerifierNames(), IsEmpty());
  EXPECT_THAT(RandomNames(), IsEmpty());
  EXPECT_THAT(sent_, IsEmpty());
}

TEST_F(SyncEngineTest, LocalSyncGivesTheLastModifyResult) {
  for (const char* name : {"amy", "ben", "cleo"}) machine_.AddAccount(name);
  EXPECT_THAT(engine_->SyncUser(false), IsOk());  // remembers the accounts
  Store(Info("u1", "amy"));
  Store(Info("u2", "ben", "Active", "bogus"));
  Store(Info("u3", "cleo"));
  // ben's account is gone from the group lookups: its Modify fails, cleo's succeeds.
  machine_.api().failures().Fail(Op::kUserSetFullName, base::Error::WithCode(5, "denied"));
  EXPECT_FALSE(engine_->SyncUser(true).ok());
  machine_.api().failures().Clear(Op::kUserSetFullName);
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
}

// A new account found while the request cannot go out (no connection) is asked about again by
// the next local sync, not forgotten until the next remote one.
TEST_F(SyncEngineTest, NewAccountNotAskedAboutIsAskedAgainByTheNextLocalSync) {
  machine_.AddAccount("amy");
  EXPECT_THAT(engine_->SyncUser(false), IsOk());
  machine_.AddAccount("ben");
  send_error_ = base::Error::New("not connected to the cloud");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(engine_->SyncUser(true).ok());
  ::testing::internal::GetCapturedStdout();
  sent_.clear();
  send_error_ = {};
  EXPECT_THAT(engine_->SyncUser(true), IsOk());
  EXPECT_THAT(sent_, ElementsAre(R"({"users":[{"id":"amy","version":0},{"id":"ben","version":0}],)"
                                 R"("idType":"Username"})"));
}

TEST_F(SyncEngineTest, FailedQueueingIsReturned) {
  machine_.AddAccount("amy");
  send_error_ = base::Error::New("websocket timeout");
  ::testing::internal::CaptureStdout();
  base::Error err = engine_->SyncUser(false);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.Text(), "websocket timeout");
  EXPECT_THAT(log, HasSubstr("Failed to buffer response 'websocket timeout'"));
}

}  // namespace
}  // namespace orra::directory
