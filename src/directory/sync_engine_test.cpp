#include "directory/sync_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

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
class SyncEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  void TearDown() override { unsetenv("ORRA_REGISTRY_ROOT"); }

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

}  // namespace
}  // namespace orra::directory
