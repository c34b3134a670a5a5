// bench_logon: the logon channel's costs, each beside a floor measured in the same run.
//   srp-server-handshake      server CPU per SRP exchange vs three bare modular powers
//   pipe-roundtrip-plain      one small request over the socket vs a raw Unix-socket echo
//   pipe-roundtrip-encrypted  the same after authentication (AES-GCM both ways)
//   pipe-roundtrip-64-clients the plain round trip with 64 clients at once vs 64 raw echoes

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/files.h"
#include "crypto/random.h"
#include "logon/client.h"
#include "logon/server.h"
#include "logon/srp/multiplier.h"
#include "logon/srp/srp.h"
#include "platform/local_socket.h"

namespace orra::logon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_logon: %s\n", what.c_str());
  std::exit(1);
}

void Report(const char* name, double value, double floor, const char* unit) {
  std::printf("bench %s: %.2f %s, floor %.2f %s, ratio %.2f\n", name, value, unit, floor, unit,
              value / floor);
  std::fflush(stdout);
}

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

std::string Random(int n) { return orra::crypto::RandomBytes(size_t(n)).value(); }

// ---- SRP ----

void BenchSrp() {
  constexpr int kRounds = 300;
  const srp::Group& group = *srp::srpGroup(srp::kLogonGroup);
  const srp::BigNum k = std::move(*srp::NumberFromString(srp::srpMultiplier));
  BN_CTX* ctx = BN_CTX_new();

  double server = 0;
  double floor = 0;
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
    double t1 = ThreadCpuMicros();
    server += t1 - t0;

    // The client's part is not the server's cost.
    if (client->SetOthersPublic(srp::BigNumFromBytes(b).get()).failed() || !client->Key() ||
        !client->M("salt", "user")) {
      Fail("client failed");
    }
    const std::string proof = *client->ClientProofToSend();
    t0 = ThreadCpuMicros();
    if (!s->GoodClientProof(proof) || !m) Fail("proof refused");
    server += ThreadCpuMicros() - t0;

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
    floor += ThreadCpuMicros() - t0;
  }
  BN_CTX_free(ctx);
  Report("srp-server-handshake", server / kRounds, floor / kRounds, "us");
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
      [](bool, const Request&, IChannel& channel, std::stop_token) {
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
    constexpr int kTrips = 20000;
    const double raw = MeanRoundTrip(1, kTrips, [&] { return EchoTrip(echo); });
    Report("pipe-roundtrip-plain", MeanRoundTrip(1, kTrips, [&] { return PipeTrip(pipe, false); }),
           raw, "us");
    Report("pipe-roundtrip-encrypted",
           MeanRoundTrip(1, kTrips, [&] { return PipeTrip(pipe, true); }), raw, "us");
    constexpr int kEach = 500;
    const double raw64 = MeanRoundTrip(64, kEach, [&] { return EchoTrip(echo); });
    Report("pipe-roundtrip-64-clients",
           MeanRoundTrip(64, kEach, [&] { return PipeTrip(pipe, false); }), raw64, "us");
  }
  (*server)->Close().IgnoreError();
}

}  // namespace
}  // namespace orra::logon

int main() {
  using namespace orra;
  char tmpl[] = "/tmp/bench-logon-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Our own uid may use the socket (root always may).
  ::setenv("PROGRAMDATA", dir.c_str(), 1);
  auto data = core::GetDataFolder();
  std::filesystem::create_directories(*data);
  if (core::SetConfig(logon::kConfigPipeAllowedUids, std::to_string(::geteuid())).failed()) {
    logon::Fail("allow this uid on the socket");
  }

  logon::BenchSrp();
  logon::BenchPipe(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
