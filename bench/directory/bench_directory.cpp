// bench sync-10k-users: one "user" answer of 10,000 licensed users (5,000 with local accounts
// on the simulated account backend, the rest without) applied by the sync engine, beside the
// floor of inserting the same rows in one transaction per database on fresh files.
// bench sync-10k-users-linux: the same answer on real Linux account files under a throw-away
// prefix, whose 5,000 accounts already hold what the directory says (every sync after the
// first): the engine reads and compares, and no tool needs to run. Same floor.
// bench login-request-roundtrip: a sign-in's Request answered by the simulator over loopback
// TLS (conversation, dispatch, login manager), beside the floor of the same user request sent
// and its answer read on a bare connection to the same simulator, in the same run.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "accounts/user_platform.h"
#include "base/json.h"
#include "bench_common.h"
#include "cloud/connection.h"
#include "cloud/conversation.h"
#include "cloud/protocol/channels.h"
#include "cloud/testing/test_keys.h"
#include "crypto/encoding.h"
#include "directory/sync_engine.h"
#include "directory/testing/sync_fakes.h"
#include "log/logger.h"
#include "platform/fake/simulated_accounts.h"
#include "platform/file_system.h"
#include "platform/linux/account_linux.h"
#include "server.h"
#include "sim_state.h"
#include "vault/protector.h"

namespace {

using namespace orra;
using Clock = std::chrono::steady_clock;
using cloud::protocol::UserInfo;

constexpr int kUsers = 10000;
constexpr int kWithAccounts = 5000;
constexpr int kRoundTripTurns = 10;
constexpr int kRoundTripRounds = 50;
constexpr char kTenant[] = "bench-tenant";
constexpr char kUuid[] = "BENCH-0000-0000-0000-000000000002";

[[noreturn]] void Die(std::string_view what, const base::Error& err) {
  std::fprintf(stderr, "bench %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.Text().c_str());
  std::exit(1);
}

void Check(const base::Error& err) {
  if (err.failed()) Die("directory", err);
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using directory::testing::FreeLock;
using directory::testing::NoWaiters;

std::vector<UserInfo> Answer() {
  std::vector<UserInfo> users;
  for (int i = 0; i < kUsers; ++i) {
    const std::string n = std::to_string(i);
    users.push_back({"user-" + n, "name" + n, "Display " + n, "pbkdf2", R"({"iterations":10000})",
                     std::string(512, 'v'), std::string(32, 's'), "Active", 1000 + i, 100, "",
                     "general", 3, true});
  }
  return users;
}

struct Dbs {
  vault::db::randomDb random;
  std::shared_ptr<vault::db::verifierDb> verifier = std::make_shared<vault::db::verifierDb>();
  vault::db::activityDb activity;

  Dbs(const std::string& dir, vault::Protector& key) {
    std::filesystem::create_directories(dir);
    Check(verifier->InitWithPath(key, dir + "/verifier.db"));
    Check(random.InitWithPath(dir + "/random.db"));
    Check(activity.InitWithPath(dir + "/activity.db"));
  }
};

double SyncFloor(const std::string& dir, vault::Protector& key, const std::vector<UserInfo>& in) {
  Dbs dbs(dir, key);
  std::vector<vault::db::VerifierDbUserCtx> verifier;
  std::vector<vault::db::RandomDbUserCtx> random;
  for (const UserInfo& u : in) {
    verifier.push_back({u.id, u.username, u.displayName, u.hashType, u.hashMeta, u.srpVerifier,
                        u.srpSalt, u.userStatus, u.uid, u.gid, u.totpKey, u.privilege, u.version});
    random.push_back({u.id, u.username, u.displayName, true, u.hashType, u.hashMeta, 0});
  }
  const auto start = Clock::now();
  Check(dbs.verifier->Insert(verifier));
  Check(dbs.random.InsertUser(random));
  return MillisSince(start);
}

// The engine applying `in` over `api`, in milliseconds.
double ApplyAnswer(Dbs& dbs, platform::AccountApi& api, const std::vector<UserInfo>& in) {
  accounts::UserPlatform accounts(api);
  FreeLock lock;
  NoWaiters login;
  directory::DbUserStore store(dbs.random, [&] { return dbs.verifier; });
  activity::ActivityCache cache(dbs.activity, "BENCH-PC");
  directory::BatchedActivityRecorder recorder(cache);
  directory::SyncEngine engine({accounts,
                                lock,
                                store,
                                recorder,
                                login,
                                [](const cloud::protocol::GetUsers&) { return base::Error(); },
                                {}});
  const auto start = Clock::now();
  engine.syncUsers({}, {}, {}, in, "ID");
  const double took = MillisSince(start);
  auto stored = dbs.verifier->ListUsers();
  if (!stored || stored->size() != in.size()) Die("sync-10k-users", base::Error::New("rows lost"));
  return took;
}

double SyncValueLinux(const std::string& dir, vault::Protector& key,
                      const std::vector<UserInfo>& in) {
  Dbs dbs(dir, key);
  const std::string etc = dir + "/root/etc";
  std::filesystem::create_directories(etc);
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n", shadow = "root:*:20000:0:99999:7:::\n";
  for (int i = 0; i < kWithAccounts; ++i) {
    const UserInfo& u = in[static_cast<size_t>(i)];
    passwd += u.username + ":x:" + std::to_string(1000 + i) + ":100:" + u.displayName + ":/home/" +
              u.username + ":/bin/sh\n";
    shadow += u.username + ":!:20000:0:99999:7:::\n";
  }
  Check(platform::ReplaceFile(etc + "/passwd", passwd, 0644));
  Check(platform::ReplaceFile(etc + "/shadow", shadow, 0600));
  Check(platform::ReplaceFile(etc + "/group", "root:x:0:\nsudo:x:27:\nusers:x:100:\n", 0644));
  Check(platform::ReplaceFile(etc + "/login.defs", "UID_MIN 1000\nUID_MAX 60000\n", 0644));
  platform::LinuxAccounts api({dir + "/root", "/usr/sbin"});
  return ApplyAnswer(dbs, api, in);
}

double SyncValue(const std::string& dir, vault::Protector& key, const std::vector<UserInfo>& in) {
  Dbs dbs(dir, key);
  platform::fake::SimulatedAccounts api(dir + "/machine.json");
  platform::fake::SimulatedMachine machine = platform::fake::SimulatedMachine::WithBuiltinGroups();
  for (int i = 0; i < kWithAccounts; ++i) {
    machine.accounts.push_back({"name" + std::to_string(i), "", 0x10201, false});
  }
  for (auto& group : machine.groups) {
    if (group.well_known != "users") continue;
    for (const auto& account : machine.accounts) group.members.push_back(account.name);
  }
  Check(api.Store(machine));
  return ApplyAnswer(dbs, api, in);
}

// The user handler's part that matters to a waiting sign-in: the answer releases it.
class ReleaseWaiters : public cloud::MessageHandlerInterface {
 public:
  explicit ReleaseWaiters(login::ILoginManager& login) : login_(login) {}
  void Handle(std::string_view payload) override {
    auto answer = base::json::Decode<cloud::protocol::UserInfos>(payload);
    if (!answer) return;
    for (const UserInfo& u : answer->users) login_.Done(accounts::UserCtxFromUserInfo(u), false);
  }

 private:
  login::ILoginManager& login_;
};

// Microseconds per round trip, the login manager's and the bare connection's. Both connections
// stay open on the same simulator and single trips of each alternate, so a slow phase of the
// machine falls on both alike; the median trip of each is kept.
bench::Paired RoundTrips(cloudsim::Simulator& sim, const std::string& key) {
  const std::string address = "127.0.0.1:" + std::to_string(sim.port());
  const std::string request =
      cloud::protocol::EncodeMessage(cloud::protocol::kChannelUser,
                                     cloud::protocol::GetUsers{{{"alice", 0}}, "Username"})
          .value();
  auto bare = cloud::GetConnection(kUuid, kTenant, address, key);
  if (!bare) Die("login-request-roundtrip", bare.error());
  auto conn = cloud::GetConnection(kUuid, kTenant, address, key);
  if (!conn) Die("login-request-roundtrip", conn.error());

  cloud::conversation conversation;
  login::loginManager manager(login::loginManager::Links{
      .sendQuery =
          [&](const cloud::protocol::GetUsers& query) {
            return conversation.BufferResponse(cloud::protocol::kChannelUser, query);
          },
      .closeConnection = [&] { conversation.Close().IgnoreError(); },
      .connected = [] { return true; },
      .stop = {},
  });
  cloud::MessageRoute route = cloud::NewMessageRoute();
  route.AddRoute(std::string(cloud::protocol::kChannelUser),
                 std::make_shared<ReleaseWaiters>(manager));
  conversation.Reset();
  conversation.SetConn(std::shared_ptr<cloud::ConnectionInterface>(std::move(*conn)));
  conversation.SetRouteMap(route);
  std::thread runner([&] { conversation.Run(); });

  const bench::Paired trips = bench::MeasurePaired(
      kRoundTripTurns, kRoundTripRounds,
      [&] {
        auto user = manager.Request("alice", std::chrono::seconds(30));
        if (!user) Die("login-request-roundtrip", user.error());
      },
      [&] {
        Check((*bare)->WriteMessage(cloud::MessageType::kText, request));
        auto answer = (*bare)->ReadMessage();
        if (!answer) Die("login-request-roundtrip", answer.error());
      });
  conversation.Close().IgnoreError();
  runner.join();
  (*bare)->Close().IgnoreError();
  return trips;
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orra-bench-directory-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "log");
  std::filesystem::create_directories(dir / "sim");
  log::ResetLogPathAndLogLevel((dir / "log" / "service.log").string(),
                               (dir / "component.debug").string());
  vault::Protector key;
  std::string bytes(32, '\x5a');
  Check(key.Set(bytes));

  const std::vector<UserInfo> answer = Answer();
  const double floor = SyncFloor((dir / "floor").string(), key, answer);
  const double value = SyncValue((dir / "value").string(), key, answer);
  std::printf("bench sync-10k-users: %.0f ms, floor %.0f ms, ratio %.1f\n", value, floor,
              value / floor);
  const double linux_floor = SyncFloor((dir / "linux-floor").string(), key, answer);
  const double linux_value = SyncValueLinux((dir / "linux").string(), key, answer);
  bench::Report("sync-10k-users-linux", linux_value, linux_floor, "ms");

  const auto keys = cloud::testing::MakeDeviceKeyPair();
  const std::string state = (dir / "state.json").string();
  Check(cloudsim::UpdateState(state, [&](cloudsim::SimState& s) -> base::Error {
    s.tenants[kTenant].devices.push_back(
        {kUuid, keys.public_key_pem, crypto::Base64Encode(std::string(16, 'k')),
         crypto::Base64Encode(std::string(32, 'm')), "", "updated"});
    cloudsim::SimUser alice;
    alice.id = "u-alice";
    alice.username = "alice";
    s.tenants[kTenant].users.push_back(alice);
    s.tenants[kTenant].licenses.push_back(alice.id);
    return {};
  }));
  cloudsim::Simulator sim({state, (dir / "sim").string(), 0, {}});
  Check(sim.Start());
  setenv("SSL_CERT_FILE", sim.tls().ca_cert.c_str(), 1);
  const bench::Paired trips = RoundTrips(sim, keys.private_key_text);
  sim.Stop();
  std::filesystem::remove_all(dir);
  bench::Report("login-request-roundtrip", trips.value, trips.floor, "us");
  return 0;
}
