// bench cloud-dispatch: small messages per second that the conversation dispatches to its
// handler over the signed loopback TLS WebSocket, beside the floor of a raw Beast TLS
// WebSocket echo (one small message there and back at a time) in the same run.
// bench cloud-dispatch-vs-reader: the same beside a bare Beast TLS WebSocket reader taking the
// same pushed messages from the same simulator, the stricter one-way floor.
// bench cloud-connection-read: the messages through GetConnection's ReadMessage alone, beside
// that reader, which tells the connection's share from the conversation's.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "cloud/connection.h"
#include "cloud/conversation.h"
#include "cloud/route_map.h"
#include "cloud/testing/test_keys.h"
#include "cloud/websocket_stream.h"
#include "crypto/encoding.h"
#include "log/logger.h"
#include "server.h"
#include "sim_state.h"
#include "smoke.h"

namespace {

using namespace orra;
using namespace orra::cloud::beastio;
using Clock = std::chrono::steady_clock;

constexpr char kTenant[] = "bench-tenant";
constexpr char kUuid[] = "BENCH-0000-0000-0000-000000000001";
constexpr int kMessages = 20000;
const int kRounds = bench::Repeats(3);
constexpr auto kLimit = std::chrono::seconds(120);

const nlohmann::json kPush = {
    {"cmd", "push"},
    {"channel", "command"},
    {"data", {{"uuid", "c-1"}, {"script", ""}, {"action", "noop"}, {"timestamp", 1}}},
    {"count", kMessages}};

class Counter : public cloud::MessageHandlerInterface {
 public:
  void Arm(int target, std::promise<void>* done) {
    count_ = 0;
    target_ = target;
    done_ = done;
  }
  void Handle(std::string_view) override {
    if (++count_ == target_) done_->set_value();
  }

 private:
  int count_ = 0;
  int target_ = 0;
  std::promise<void>* done_ = nullptr;
};

double Rate(Clock::duration took) {
  return kMessages / std::chrono::duration<double>(took).count();
}

// Messages per second through GetConnection and the conversation's read and dispatch loops.
base::Result<double> ConversationRate(cloudsim::Simulator& sim, const std::string& key) {
  auto conn = cloud::GetConnection(kUuid, kTenant, "127.0.0.1:" + std::to_string(sim.port()), key);
  if (!conn) return base::Fail(conn.error());
  cloud::conversation conversation;
  auto counter = std::make_shared<Counter>();
  cloud::MessageRoute route = cloud::NewMessageRoute();
  route.AddRoute("command", counter);
  conversation.Reset();
  conversation.SetConn(std::shared_ptr<cloud::ConnectionInterface>(std::move(*conn)));
  conversation.SetRouteMap(route);
  std::thread runner([&] { conversation.Run(); });
  double best = 0;
  base::Error err;
  for (int round = 0; round < kRounds && err.ok(); ++round) {
    std::promise<void> done;
    counter->Arm(kMessages, &done);
    const auto start = Clock::now();
    if (auto answer = sim.Control(kPush); !answer)
      err = answer.error();
    else if (done.get_future().wait_for(kLimit) != std::future_status::ready) {
      err = base::Error::New("conversation did not dispatch every message in time");
    }
    best = std::max(best, Rate(Clock::now() - start));
  }
  conversation.Close().IgnoreError();
  runner.join();
  if (err.failed()) return base::Fail(err);
  return best;
}

// Messages per second through GetConnection's blocking ReadMessage.
base::Result<double> ConnectionRate(cloudsim::Simulator& sim, const std::string& key) {
  auto conn = cloud::GetConnection(kUuid, kTenant, "127.0.0.1:" + std::to_string(sim.port()), key);
  if (!conn) return base::Fail(conn.error());
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    if (auto answer = sim.Control(kPush); !answer) return base::Fail(answer.error());
    for (int i = 0; i < kMessages; ++i) {
      if (auto message = (*conn)->ReadMessage(); !message) return base::Fail(message.error());
    }
    best = std::max(best, Rate(Clock::now() - start));
  }
  (*conn)->Close().IgnoreError();
  return best;
}

// A client context that trusts only the simulator's CA.
asio::ssl::context LoopbackClientContext(cloudsim::Simulator& sim) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(sim.tls().ca_cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// TCP connect and TLS handshake to 127.0.0.1:port, the certificate checked for that address.
error_code ConnectTls(TlsWebsocket& ws, uint16_t port) {
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
  error_code ec;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
  return ec;
}

// The floor: a bare Beast TLS WebSocket reading the same pushes on one thread.
base::Result<double> BeastRate(cloudsim::Simulator& sim, const std::string& key) {
  const std::string host = "127.0.0.1:" + std::to_string(sim.port());
  auto request = cloud::NewRequest("GET", "wss://" + host + std::string(cloud::kWebsocketPath));
  auto signature = cloud::getSignData(key, *request);
  auto info = cloud::getClientInfoHeader(kUuid, kTenant);
  if (!signature || !info) return base::Fail(base::Error::New("cannot sign the bench request"));

  asio::io_context ioc;
  asio::ssl::context ctx = LoopbackClientContext(sim);
  TlsWebsocket ws(ioc, ctx);
  beast::get_lowest_layer(ws).expires_after(kLimit);
  error_code ec = ConnectTls(ws, sim.port());
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(std::string(cloud::kSignatureHeader), *signature);
    req.set(std::string(cloud::kUserInfoHeader), *info);
  }));
  if (!ec) ws.handshake(host, std::string(cloud::kWebsocketPath), ec);
  if (ec) return base::Fail(base::Errorf("bare Beast dial: {}", ec.message()));

  double best = 0;
  beast::flat_buffer buffer;
  for (int round = 0; round < kRounds; ++round) {
    int left = kMessages;
    std::function<void(error_code, size_t)> on_read = [&](error_code e, size_t) {
      if (e.failed()) {
        ec = e;
        return;
      }
      buffer.clear();
      if (--left > 0) ws.async_read(buffer, on_read);
    };
    const auto start = Clock::now();
    if (auto answer = sim.Control(kPush); !answer) return base::Fail(answer.error());
    beast::get_lowest_layer(ws).expires_after(kLimit);
    ws.async_read(buffer, on_read);
    ioc.restart();
    ioc.run();
    if (ec) return base::Fail(base::Errorf("bare Beast read: {}", ec.message()));
    best = std::max(best, Rate(Clock::now() - start));
  }
  beast::get_lowest_layer(ws).close();
  return best;
}

// The echo floor: a raw Beast TLS WebSocket server on loopback (the simulator's certificate)
// echoing each message, and a client sending one small message and reading it back at a time.
base::Result<double> EchoRate(cloudsim::Simulator& sim) {
  asio::io_context ioc;
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain_file(sim.tls().server_cert);
  server_ctx.use_private_key_file(sim.tls().server_key, asio::ssl::context::pem);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  std::thread server([&] {
    error_code ec;
    TlsWebsocket ws(acceptor.accept(ec), server_ctx);
    if (!ec) ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ws.accept(ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (!ec) ws.write(buffer.data(), ec);
      buffer.clear();
    }
  });

  asio::ssl::context ctx = LoopbackClientContext(sim);
  TlsWebsocket ws(ioc, ctx);
  error_code ec = ConnectTls(ws, port);
  if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
  const std::string message = kPush["data"].dump();
  double best = 0;
  beast::flat_buffer buffer;
  for (int round = 0; round < kRounds && !ec; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kMessages && !ec; ++i) {
      ws.write(asio::buffer(message), ec);
      if (!ec) ws.read(buffer, ec);
      buffer.clear();
    }
    best = std::max(best, Rate(Clock::now() - start));
  }
  beast::get_lowest_layer(ws).close();
  server.join();
  if (ec) return base::Fail(base::Errorf("Beast echo: {}", ec.message()));
  return best;
}

int Exit(const base::Error& err) {
  std::fprintf(stderr, "bench cloud-dispatch: %s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orra-bench-cloud-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "log");
  // The conversation logs every message as the agent does, into a log file.
  log::ResetLogPathAndLogLevel((dir / "log" / "service.log").string(),
                               (dir / "component.debug").string());

  const auto keys = cloud::testing::MakeDeviceKeyPair();
  const std::string state = (dir / "state.json").string();
  if (base::Error e = cloudsim::UpdateState(
          state,
          [&](cloudsim::SimState& s) -> base::Error {
            s.tenants[kTenant].devices.push_back(
                {kUuid, keys.public_key_pem, crypto::Base64Encode(std::string(16, 'k')),
                 crypto::Base64Encode(std::string(32, 'm')), "", "updated"});
            return {};
          });
      e.failed()) {
    return Exit(e);
  }
  cloudsim::Simulator sim({state, dir.string(), 0, {}});
  if (base::Error e = sim.Start(); e.failed()) return Exit(e);
  setenv("SSL_CERT_FILE", sim.tls().ca_cert.c_str(), 1);

  auto echo = EchoRate(sim);
  auto floor = BeastRate(sim, keys.private_key_text);
  auto dispatch = ConversationRate(sim, keys.private_key_text);
  auto read = ConnectionRate(sim, keys.private_key_text);
  sim.Stop();
  std::filesystem::remove_all(dir);
  for (const auto* result : {&echo, &floor, &dispatch, &read}) {
    if (!*result) return Exit(result->error());
  }
  std::printf("bench cloud-dispatch: %.0f messages/s, floor %.0f messages/s, ratio %.2f\n",
              *dispatch, *echo, *dispatch / *echo);
  std::printf(
      "bench cloud-dispatch-vs-reader: %.0f messages/s, floor %.0f messages/s, ratio %.2f\n",
      *dispatch, *floor, *dispatch / *floor);
  std::printf("bench cloud-connection-read: %.0f messages/s, floor %.0f messages/s, ratio %.2f\n",
              *read, *floor, *read / *floor);
  return 0;
}
