// bench_logon: the logon channel's costs, each beside a floor measured in the same run.
//   srp-server-handshake      server CPU per SRP exchange vs three bare modular powers, each
//                             exchange followed by its floor, medians
//   pipe-roundtrip-plain      one small request over the socket vs a raw Unix-socket echo of
//                             the same bytes (single trips alternating, medians)
//   pipe-roundtrip-encrypted  the same after authentication (AES-GCM both ways)
//   pipe-roundtrip-64-clients the plain round trip with 64 clients at once vs 64 raw echoes
//                             (mean trip of each client, averaged)
//   logon-auth-offline        a full sign-in (dial, four steps) from the stored records, the
//                             cloud being out of reach, vs the same SRP arithmetic of both
//                             sides plus four raw Unix-socket echoes
//   logon-auth-online         a full sign-in through the running agent with 10,000 other
//                             stored users, the cloud answering from the simulator over
//                             loopback, vs the same SRP arithmetic plus one raw TLS WebSocket
//                             echo of the user request and four Unix-socket echoes
//   cloud-sim-user-answer     information: the simulator's answer to that user request vs the
//                             raw TLS WebSocket echo of it
//   logon-auth-50-clients     50 sign-ins at once, their throughput vs the same 50 handshakes'
//                             SRP arithmetic on all cores (50 threads) without the agent

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user_platform.h"
#include "base/testing/temp_folder.h"
#include "bench_common.h"
#include "core/config.h"
#include "core/files.h"
#include "core/flags.h"
#include "crypto/encoding.h"
#include "crypto/pbkdf2.h"
#include "crypto/random.h"
#include "log/logger.h"
#include "logon/actions.h"
#include "logon/client/client.h"
#include "logon/client/signin.h"
#include "logon/handshake.h"
#include "logon/protocol/srp/multiplier.h"
#include "logon/protocol/srp/srp.h"
#include "logon/server.h"
#include "online_agent.h"
#include "platform/account_api.h"
#include "platform/local_socket.h"
#include "smoke.h"
#include "tls_echo.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"

namespace orra::logon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::Fail;
using bench::Report;

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

std::string Random(int n) { return orra::crypto::RandomBytes(size_t(n)).value(); }

// ---- SRP ----

void BenchSrp() {
  const int kRounds = bench::Repeats(300);
  const srp::Group& group = *srp::srpGroup(srp::kLogonGroup);
  const srp::BigNum k = std::move(*srp::NumberFromString(srp::srpMultiplier));
  BN_CTX* ctx = BN_CTX_new();

  std::vector<double> server, floor;
  for (int i = 0; i < kRounds; ++i) {
    const srp::BigNum x = srp::BigNumFromBytes(Random(32));
    srp::BigNum v = srp::NewBigNum();
    BN_mod_exp(v.get(), group.g.get(), x.get(), group.n.get(), ctx);
    auto client = srp::newSRP(srp::Role::kClient, &group, x.get(), k.get()).srp;
    const srp::BigNum a = srp::BigNumFromBytes(srp::BytesOf(client->EphemeralPublic()));

    double t0 = ThreadCpuMicros();
    auto s = srp::newSRP(srp::Role::kServer, &group, v.get(), k.get()).srp;
    if (s->SetOthersPublic(a.get()).failed()) Fail("A refused");
    const std::string b = srp::BytesOf(s->EphemeralPublic());
    if (!s->Key()) Fail("no key");
    auto m = s->M("salt", "user");
    double serverMicros = ThreadCpuMicros() - t0;

    // The client's part is not the server's cost.
    if (client->SetOthersPublic(srp::BigNumFromBytes(b).get()).failed() || !client->Key() ||
        !client->M("salt", "user")) {
      Fail("client failed");
    }
    const std::string proof = *client->ClientProofToSend();
    t0 = ThreadCpuMicros();
    if (!s->GoodClientProof(proof) || !m) Fail("proof refused");
    server.push_back(serverMicros + ThreadCpuMicros() - t0);

    // Floor: g^b and (A * v^u)^b with a secret 32-byte b, v^u with a public 32-byte u.
    srp::BigNum e = srp::BigNumFromBytes(Random(32));
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    const srp::BigNum u = srp::BigNumFromBytes(Random(32));
    srp::BigNum r1 = srp::NewBigNum(), r2 = srp::NewBigNum(), r3 = srp::NewBigNum();
    t0 = ThreadCpuMicros();
    BN_mod_exp_mont_consttime(r1.get(), group.g.get(), e.get(), group.n.get(), ctx,
                              group.mont.get());
    BN_mod_exp_mont(r2.get(), v.get(), u.get(), group.n.get(), ctx, group.mont.get());
    BN_mod_exp_mont_consttime(r3.get(), a.get(), e.get(), group.n.get(), ctx, group.mont.get());
    floor.push_back(ThreadCpuMicros() - t0);
  }
  BN_CTX_free(ctx);
  Report("srp-server-handshake", bench::Median(server), bench::Median(floor), "us");
}

// ---- socket round trips ----

const std::string kRequest = R"({"action":"check_master_key","data":null})";
const std::string kKey(32, 'k');

struct Ready {
  bool ready = true;
  static constexpr auto Fields() { return std::make_tuple(base::Field("ready", &Ready::ready)); }
};

ServerHandlers Handlers() {
  return ServerHandlers{
      [](const base::json::Raw&, IChannel& channel, std::stop_token) -> base::Result<std::string> {
        ResponseWithError ok;
        ok.success = true;
        responseClient(ok, channel);
        return kKey;
      },
      [](bool, const Request&, IChannel& channel, std::stop_token, std::string_view) {
        Response r;
        r.SetData(true, Ready{});
        responseClient(r, channel);
      }};
}

// A raw echo server: what a client writes comes straight back.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    auto l = platform::ListenLocal(path);
    if (!l) Fail(l.error().Text());
    listener_ = std::move(*l);
    accept_ = std::jthread([this](std::stop_token stop) {
      while (true) {
        auto c = listener_->Accept(stop);
        if (!c) return;
        conns_.emplace_back([c = std::move(*c)](std::stop_token stop) {
          char buf[4096];
          while (true) {
            auto n = c->Read(buf, stop);
            if (!n || *n == 0 || c->Write(std::string_view(buf, *n), stop).failed()) return;
          }
        });
      }
    });
  }
  ~EchoServer() {
    listener_->Close().IgnoreError();
    accept_ = {};
    conns_.clear();
  }

 private:
  std::unique_ptr<platform::LocalListener> listener_;
  std::jthread accept_;
  std::vector<std::jthread> conns_;
};

// Mean microseconds per round trip over `clients` concurrent clients doing `each` trips.
double MeanRoundTrip(int clients, int each, const std::function<std::function<void()>()>& make) {
  std::vector<std::function<void()>> trips;
  for (int i = 0; i < clients; ++i) trips.push_back(make());
  std::atomic<int> waiting{clients};
  std::atomic<double> total{0};
  std::vector<std::jthread> threads;
  for (auto& trip : trips) {
    threads.emplace_back([&, trip] {
      for (int i = 0; i < each / 10; ++i) trip();  // warm-up
      waiting--;
      while (waiting.load() > 0) std::this_thread::yield();
      const auto t0 = Clock::now();
      for (int i = 0; i < each; ++i) trip();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      total.fetch_add(us / each);
    });
  }
  threads.clear();
  return total.load() / clients;
}

std::function<void()> EchoTrip(const std::string& path) {
  auto c = platform::DialLocal(path, std::chrono::milliseconds::zero());
  if (!c) Fail(c.error().Text());
  std::shared_ptr<platform::LocalConnection> conn = std::move(*c);
  const std::string frame = kRequest + std::string(kDelimiter);
  return [conn, frame] {
    if (conn->Write(frame, {}).failed()) Fail("echo write");
    size_t got = 0;
    char buf[4096];
    while (got < frame.size()) {
      auto n = conn->Read(buf, {});
      if (!n || *n == 0) Fail("echo read");
      got += *n;
    }
  };
}

std::function<void()> PipeTrip(const std::string& path, bool encrypted) {
  auto c = Client::Dial(path, 30s);
  if (!c) Fail(c.error().Text());
  std::shared_ptr<Client> client = std::move(*c);
  if (encrypted) {
    if (!client->Call("auth", base::json::Raw{"{}"}) || client->AddKey(kKey).failed()) Fail("auth");
  }
  return [client] {
    if (client->Write(kRequest).failed()) Fail("write");
    auto answer = client->Read();
    if (!answer || !*answer) Fail("read");
  };
}

void BenchPipe(const std::string& dir) {
  const std::string pipe = dir + "/agent.sock";
  const std::string echo = dir + "/echo.sock";
  auto server = NewServer(pipe, Handlers());
  if (!server) Fail(server.error().Text());
  std::jthread accept([s = server->get()] {
    while (s->Handle().ok()) {
    }
  });
  {
    EchoServer echoServer(echo);
    // Single trips of the figure and of the echo alternate; the median trip of each is kept.
    const int kTurns = orra::bench::Repeats(20);
    const int kTrips = orra::bench::Repeats(1000);
    const auto raw = EchoTrip(echo);
    const bench::Paired plain = bench::MeasurePaired(kTurns, kTrips, PipeTrip(pipe, false), raw);
    Report("pipe-roundtrip-plain", plain.value, plain.floor, "us");
    const bench::Paired sealed = bench::MeasurePaired(kTurns, kTrips, PipeTrip(pipe, true), raw);
    Report("pipe-roundtrip-encrypted", sealed.value, sealed.floor, "us");
    const int kEach = orra::bench::Repeats(500);
    const double raw64 = MeanRoundTrip(64, kEach, [&] { return EchoTrip(echo); });
    Report("pipe-roundtrip-64-clients",
           MeanRoundTrip(64, kEach, [&] { return PipeTrip(pipe, false); }), raw64, "us");
  }
  (*server)->Close().IgnoreError();
}

// ---- sign-in ----

// Stores the bench user in random.db and verifier.db, as the directory sync would.
void StoreBenchUser(vault::db::randomDb& random, vault::db::VerifierDbSlot& verifier_db,
                    vault::Protector& dbKey) {
  std::filesystem::create_directories(*core::GetDataFolder() + "/data");
  if (random.Init().failed()) Fail("random.db");
  std::string key(32, 'r');
  if (dbKey.Set(key).failed() || verifier_db.Init(dbKey).failed()) Fail("verifier.db");
  char* verifier = BN_bn2hex(bench::BenchVerifier().get());
  const std::string type(crypto::kHashTypePbkdf2), meta(bench::kBenchHashMeta);
  const std::string id(bench::kBenchUserId), name(bench::kBenchUser);
  // Named rows: GCC's uninitialised-use check misreads the nested temporaries.
  const std::vector<vault::db::RandomDbUserCtx> randomRows = {
      {id, name, "Bench", false, type, meta, 0}};
  const std::vector<vault::db::VerifierDbUserCtx> verifierRows = {
      {id, name, "Bench", type, meta, verifier, std::string(bench::kBenchSaltHex), "Active", 0, 0,
       "", "", 1}};
  OPENSSL_free(verifier);
  if (random.InsertUser(randomRows).failed() ||
      verifier_db.Current()->Insert(verifierRows).failed()) {
    Fail("store the bench user");
  }
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Sign-ins are measured in many short alternating turns against their floor, the median kept.
constexpr int kSignInTurns = 15;
constexpr int kSignInRounds = 40;

void BenchSignIn(const std::string& dir) {
  vault::Protector dbKey;
  vault::db::randomDb random;
  vault::db::VerifierDbSlot verifier_db;
  StoreBenchUser(random, verifier_db, dbKey);
  const srp::BigNum verifier = bench::BenchVerifier();
  // The cloud is out of reach and the stored records may be used: the login manager answers
  // at once and the handshake falls back to the databases.
  core::FlagWatcher flags;
  flags.Unset({core::FlagWebsocketConnected});
  flags.Set({core::FlagVerifierDbReady});
  const std::string pipe = dir + "/auth.sock";
  const std::string echo = dir + "/auth-echo.sock";
  // Offline: the login manager answers at once, queueing nothing.
  cloud_signin::loginManager offline({
      .sendQuery = [](const cloud::protocol::GetUsers&) { return base::Error(); },
      .closeConnection = [] {},
      .connected = [] { return false; },
      .stop = {},
  });
  Handshake handshake(
      offline, flags,
      [&](const std::string& name) { return getUserInfo(random, *verifier_db.Current(), name); },
      [](std::string_view name) {
        return accounts::IsSystemAccount(platform::GetAccountApi(), name);
      });
  auto server = NewServer(
      pipe, MakeServerHandlers(handshake.AsHandler(), getIpcRouteMap("approved", ActionLinks{})));
  if (!server) Fail(server.error().Text());
  std::jthread accept([s = server->get()] {
    while (s->Handle().ok()) {
    }
  });
  {
    EchoServer echoServer(echo);
    auto trip = EchoTrip(echo);
    const bench::Paired offline = bench::MeasurePaired(
        kSignInTurns, kSignInRounds, [&] { bench::SignInOnce(pipe); },
        [&] {
          bench::SrpBothSides(verifier.get());
          for (int j = 0; j < 4; ++j) trip();
        });
    Report("logon-auth-offline", offline.value, offline.floor, "us");

    // The floor runs on as many threads as there are clients: on every core, and with the same
    // share of a machine that other work may be using.
    constexpr int kClients = 50;
    const int kTurns = bench::Repeats(3);
    auto together = [](const std::function<void()>& work) {
      std::atomic<int> next{0};
      const auto t0 = Clock::now();
      {
        std::vector<std::jthread> pool;
        for (int t = 0; t < kClients; ++t) {
          pool.emplace_back([&] {
            while (next.fetch_add(1) < kClients) work();
          });
        }
      }
      return kClients / Seconds(t0);
    };
    double clients = 0, arithmetic = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      clients = std::max(clients, together([&] { bench::SignInOnce(pipe); }));
      arithmetic = std::max(arithmetic, together([&] { bench::SrpBothSides(verifier.get()); }));
    }
    Report("logon-auth-50-clients", clients, arithmetic, "sign-ins/s");
  }
  (*server)->Close().IgnoreError();
  verifier_db.Destroy().IgnoreError();
}

// The real agent online, the cloud answering from the simulator over loopback, with
// bench::kStoredDirectoryUsers directory users stored besides the bench user.
void BenchOnlineSignIn(const std::string& dir) {
  bench::ConnectedDevice device(dir + "/online");
  device.AddBenchUser();
  device.AddDirectoryUsers(bench::kStoredDirectoryUsers);
  bench::RunningAgent agent(device);
  device.WaitForStoredUsers(bench::kStoredDirectoryUsers + 1);
  // The simulator reads its whole state file at each request: back to the bench user alone.
  device.RemoveDirectoryUsers();
  bench::CloudEcho cloud(device);
  bench::TlsEcho tls(device.simFile("ca.pem"), device.simFile("server.pem"),
                     device.simFile("server.key"));
  const std::string request = cloud.request();
  const srp::BigNum verifier = bench::BenchVerifier();
  const std::string echo = dir + "/online-echo.sock";
  EchoServer echoServer(echo);
  auto trip = EchoTrip(echo);
  const bench::Paired online = bench::MeasurePaired(
      kSignInTurns, kSignInRounds, [&] { bench::SignInOnce(device.pipe()); },
      [&] {
        bench::SrpBothSides(verifier.get());
        tls.Trip(request);
        for (int j = 0; j < 4; ++j) trip();
      });
  Report("logon-auth-online", online.value, online.floor, "us");
  // Information: the simulator's own share of each sign-in, its answer to the user request
  // beside the raw echo of the same bytes.
  const bench::Paired sim = bench::MeasurePaired(
      kSignInTurns, kSignInRounds, [&] { cloud.Trip(); }, [&] { tls.Trip(request); });
  Report("cloud-sim-user-answer", sim.value, sim.floor, "us");
}

}  // namespace
}  // namespace orra::logon

// With arguments, only the groups named (srp, pipe, offline, online) run.
int main(int argc, char** argv) {
  using namespace orra;
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const std::string& group) {
    return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
  };
  const orra::base::testing::TempFolder folder("bench-logon");
  const std::string& dir = folder.path();
  // Our own uid may use the socket (root always may).
  ::setenv("PROGRAMDATA", dir.c_str(), 1);
  auto data = core::GetDataFolder();
  std::filesystem::create_directories(*data);
  if (core::SetConfig(logon::kConfigPipeAllowedUids, std::to_string(::geteuid())).failed()) {
    bench::Fail("allow this uid on the socket");
  }
  // The agent's own lines go to a file, as in the service, and never among the figures.
  log::ResetLogPathAndLogLevel(*data + "/service.log", *data + "/component.debug");

  if (wanted("srp")) logon::BenchSrp();
  if (wanted("pipe")) logon::BenchPipe(dir);
  if (wanted("offline")) logon::BenchSignIn(dir);
  if (wanted("online")) logon::BenchOnlineSignIn(dir);
  return 0;
}
