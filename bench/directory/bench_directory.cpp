// bench sync-10k-users: one "user" answer of 10,000 licensed users (5,000 with local accounts
// on the simulated account backend, the rest without) applied by the sync engine, beside the
// raw-engine floor of bench_db (plain engine calls in a process of their own storing as many
// rows, one prepared insert and one transaction per database, fresh files); -vs-batch: beside
// the product's own batch calls storing the same rows. Interleaved rounds, medians.
// bench sync-10k-users-linux: the same answer on real Linux account files under a throw-away
// prefix, whose 5,000 accounts already hold what the directory says (every sync after the
// first): the engine reads and compares, and no tool needs to run. Same floors.
// bench login-request-roundtrip: a sign-in's Request answered by the simulator over loopback
// TLS and applied by the agent's own "user" handler (login manager, conversation, dispatch,
// sync engine, both databases) with 10,000 other users stored, beside the floor of a raw Beast
// TLS WebSocket echo of the same request; -1-stored: the same with one other user stored.
// bench login-request-sim-answer: information, the simulator's own answer to that request on a
// bare connection, beside the same echo.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "accounts/local_accounts.h"
#include "accounts/user_platform.h"
#include "agent/wiring.h"
#include "base/json.h"
#include "base/testing/temp_folder.h"
#include "bench_common.h"
#include "cloud/connection.h"
#include "cloud/conversation.h"
#include "cloud/protocol/channels.h"
#include "cloud/testing/test_keys.h"
#include "cloud_signin/login_manager.h"
#include "core/config.h"
#include "core/files.h"
#include "core/flags.h"
#include "crypto/encoding.h"
#include "directory/handlers.h"
#include "directory/sync_engine.h"
#include "directory/testing/sync_fakes.h"
#include "log/logger.h"
#include "platform/account_api.h"
#include "platform/file_system.h"
#include "platform/linux/account_linux.h"
#include "platform/simulated/simulated_accounts.h"
#include "server.h"
#include "sim_state.h"
#include "smoke.h"
#include "tls_echo.h"
#include "vault/db/activity_db.h"
#include "vault/protector.h"

namespace {

using namespace orra;
using Clock = std::chrono::steady_clock;
using cloud::protocol::UserInfo;

constexpr int kUsers = 10000;
constexpr int kWithAccounts = 5000;
const int kRoundTripTurns = orra::bench::Repeats(10);
const int kRoundTripRounds = orra::bench::Repeats(50);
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

// The verifier and random-key rows the sync stores for `users`.
struct Rows {
  std::vector<vault::db::VerifierDbUserCtx> verifier;
  std::vector<vault::db::RandomDbUserCtx> random;
};

Rows RowsOf(const std::vector<UserInfo>& users) {
  Rows rows;
  for (const UserInfo& u : users) {
    rows.verifier.push_back({u.id, u.username, u.displayName, u.hashType, u.hashMeta, u.srpVerifier,
                             u.srpSalt, u.userStatus, u.uid, u.gid, u.totpKey, u.privilege,
                             u.version});
    rows.random.push_back({u.id, u.username, u.displayName, true, u.hashType, u.hashMeta, 0});
  }
  return rows;
}

// The product's own batch calls: one transaction per database.
double BatchFloor(const std::string& dir, vault::Protector& key, const std::vector<UserInfo>& in) {
  Dbs dbs(dir, key);
  const Rows rows = RowsOf(in);
  const auto start = Clock::now();
  Check(dbs.verifier->Insert(rows.verifier));
  Check(dbs.random.InsertUser(rows.random));
  return MillisSince(start);
}

// The raw-engine floor of bench_db, in a process of its own, on fresh files in `dir`.
double RawFloor(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string result = dir + "/result";
  if (!bench::Run(bench::BinDir() + "/db_raw_floor", {dir, std::to_string(kUsers), result})) {
    Die("sync-10k-users", base::Error::New("db_raw_floor failed"));
  }
  return std::stod(bench::ReadText(result));
}

// The engine applying `in` over `api`, in milliseconds.
double ApplyAnswer(Dbs& dbs, platform::AccountApi& api, const std::vector<UserInfo>& in) {
  accounts::UserPlatform accounts(api);
  FreeLock lock;
  NoWaiters login;
  directory::DbUserStore store(dbs.random, [&] { return dbs.verifier; });
  activity::ActivityCache cache(dbs.activity, "BENCH-PC");
  directory::BatchedActivityRecorder recorder(cache);
  directory::SyncEngine engine(directory::SyncLinks{
      .accounts = accounts,
      .syncCritical = lock,
      .store = store,
      .activity = recorder,
      .login = login,
      .sendUsers = [](const cloud::protocol::GetUsers&) { return base::Error(); },
      .keepWithoutAccount = {},
  });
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
  auto api = platform::OpenAccountBackend("linux:" + dir + "/root", "/usr/sbin");
  Check(api ? base::Error() : api.error());
  return ApplyAnswer(dbs, **api, in);
}

double SyncValue(const std::string& dir, vault::Protector& key, const std::vector<UserInfo>& in) {
  Dbs dbs(dir, key);
  platform::SimulatedAccounts api(dir + "/machine.json");
  platform::SimulatedMachine machine = platform::SimulatedMachine::WithBuiltinGroups();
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

// Stores the rows the sync would store for `users` in the agent's own databases.
void StoreRows(const std::vector<UserInfo>& users) {
  const Rows rows = RowsOf(users);
  Check(agent::ProcessVerifierDb().Current()->Insert(rows.verifier));
  Check(agent::ProcessRandomDb().InsertUser(rows.random));
}

// The agent's own pieces on a data folder of this process: its databases, its login manager
// and its conversation with the real "user" handler (sync engine, both databases, the local
// accounts of a simulated machine), connected to the simulator.
class AgentSide {
 public:
  AgentSide(const std::string& dir, const std::string& address, const std::string& key) {
    setenv("PROGRAMDATA", dir.c_str(), 1);
    const std::string data = *core::GetDataFolder();
    std::filesystem::create_directories(data + "/data");
    Check(core::SetConfig(accounts::kConfigAccountBackend, "simulated:" + dir + "/machine.json"));
    Check(agent::ProcessRandomDb().Init());
    Check(agent::ProcessActivityDb().Init());
    std::string bytes(32, '\x5a');
    Check(key_.Set(bytes));
    Check(agent::ProcessVerifierDb().Init(key_));
    agent::ProcessFlags().Set({core::FlagWebsocketConnected, core::FlagVerifierDbReady});
    auto conn = cloud::GetConnection(kUuid, kTenant, address, key);
    if (!conn) Die("login-request-roundtrip", conn.error());
    cloud::MessageRoute route = cloud::NewMessageRoute();
    route.AddRoute(std::string(cloud::protocol::kChannelUser),
                   std::make_shared<directory::User>(agent::ProcessHandlerLinks()));
    agent::ProcessConversation().Reset();
    agent::ProcessConversation().SetConn(
        std::shared_ptr<cloud::ConnectionInterface>(std::move(*conn)));
    agent::ProcessConversation().SetRouteMap(route);
    runner_ = std::jthread([] { agent::ProcessConversation().Run(); });
  }
  ~AgentSide() { agent::ProcessConversation().Close().IgnoreError(); }

  // One sign-in's cloud request for alice, answered and applied.
  static void Request() {
    auto user = agent::ProcessLoginManager().Request("alice", std::chrono::seconds(30));
    if (!user) Die("login-request-roundtrip", user.error());
  }

 private:
  vault::Protector key_;
  std::jthread runner_;
};

// Microseconds per sign-in request through the agent, beside the raw TLS WebSocket echo of the
// same request; the agent has `stored` other users stored. Single trips alternate; medians.
bench::Paired RoundTrips(bench::TlsEcho& tls, const std::string& request) {
  return bench::MeasurePaired(kRoundTripTurns, kRoundTripRounds, AgentSide::Request,
                              [&] { tls.Trip(request); });
}

void BenchSync(const std::filesystem::path& dir) {
  vault::Protector key;
  std::string bytes(32, '\x5a');
  Check(key.Set(bytes));

  const std::vector<UserInfo> answer = Answer();
  const int kSyncRounds = orra::bench::Repeats(3);
  std::vector<double> values, on_linux, batch, raw;
  for (int round = 0; round < kSyncRounds; ++round) {
    const std::string at = (dir / ("round" + std::to_string(round))).string();
    raw.push_back(RawFloor(at + "/raw"));
    batch.push_back(BatchFloor(at + "/batch", key, answer));
    values.push_back(SyncValue(at + "/value", key, answer));
    on_linux.push_back(SyncValueLinux(at + "/linux", key, answer));
  }
  using bench::Median;
  std::printf("bench sync-10k-users: %.0f ms, floor %.0f ms, ratio %.1f (median of %d)\n",
              Median(values), Median(raw), Median(values) / Median(raw), kSyncRounds);
  std::printf("bench sync-10k-users-vs-batch: %.0f ms, floor %.0f ms, ratio %.1f (median of %d)\n",
              Median(values), Median(batch), Median(values) / Median(batch), kSyncRounds);
  std::printf("bench sync-10k-users-linux: %.0f ms, floor %.0f ms, ratio %.1f (median of %d)\n",
              Median(on_linux), Median(raw), Median(on_linux) / Median(raw), kSyncRounds);
  std::printf(
      "bench sync-10k-users-linux-vs-batch: %.0f ms, floor %.0f ms, ratio %.1f (median of %d)\n",
      Median(on_linux), Median(batch), Median(on_linux) / Median(batch), kSyncRounds);
}

void BenchLoginRequest(const std::filesystem::path& dir) {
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
  const std::string address = "127.0.0.1:" + std::to_string(sim.port());
  const std::string request =
      cloud::protocol::EncodeMessage(cloud::protocol::kChannelUser,
                                     cloud::protocol::GetUsers{{{"alice", 0}}, "Username"})
          .value();
  bench::TlsEcho tls(sim.tls().ca_cert, sim.tls().server_cert, sim.tls().server_key);
  {
    AgentSide agent((dir / "agent").string(), address, keys.private_key_text);
    // Stored users besides alice: the first measure with one, the next with all of them.
    const std::vector<UserInfo> stored = Answer();
    StoreRows({stored.front()});
    const bench::Paired one = RoundTrips(tls, request);
    StoreRows(std::vector<UserInfo>(stored.begin() + 1, stored.end()));
    const bench::Paired all = RoundTrips(tls, request);
    bench::Report("login-request-roundtrip-1-stored", one.value, one.floor, "us");
    bench::Report("login-request-roundtrip", all.value, all.floor, "us");
  }
  // Information: the simulator's own answer to the request on a bare connection, beside the
  // raw echo.
  auto bare = cloud::GetConnection(kUuid, kTenant, address, keys.private_key_text);
  if (!bare) Die("login-request-roundtrip", bare.error());
  const bench::Paired sim_share = bench::MeasurePaired(
      kRoundTripTurns, kRoundTripRounds,
      [&] {
        Check((*bare)->WriteMessage(cloud::MessageType::kText, request));
        auto answer = (*bare)->ReadMessage();
        if (!answer) Die("login-request-roundtrip", answer.error());
      },
      [&] { tls.Trip(request); });
  (*bare)->Close().IgnoreError();
  sim.Stop();
  bench::Report("login-request-sim-answer", sim_share.value, sim_share.floor, "us");
}

}  // namespace

// With arguments, only the groups named (sync, login) run.
int main(int argc, char** argv) {
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const std::string& group) {
    return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
  };
  const orra::base::testing::TempFolder folder("orra-bench-directory");
  const std::filesystem::path dir = folder.path();
  std::filesystem::create_directories(dir / "log");
  std::filesystem::create_directories(dir / "sim");
  log::ResetLogPathAndLogLevel((dir / "log" / "service.log").string(),
                               (dir / "component.debug").string());
  if (wanted("sync")) BenchSync(dir);
  if (wanted("login")) BenchLoginRequest(dir);
  return 0;
}
