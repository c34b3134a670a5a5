// Cloud messages per second, each path beside its floor, in interleaved rounds on the same
// simulator (medians of kRounds kept):
// bench cloud-dispatch-vs-reader: small pushed messages that the conversation dispatches to its
// handler over the signed loopback TLS WebSocket (every one with its log lines, as in the
// agent), beside a bare Beast TLS WebSocket reader taking the same pushes: the floor.
// bench cloud-connection-read: the same pushes through GetConnection's ReadMessage alone, beside
// that reader, which tells the connection's share from the conversation's.
// bench cloud-dispatch: information, the dispatch rate beside a raw Beast TLS WebSocket echo
// (one small message there and back at a time): a different job, not a floor.
// Each path reads on a connection of its own, as a device of its own, so a push reaches one.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "base/testing/temp_folder.h"
#include "bench_common.h"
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
#include "tls_echo.h"

namespace {

using namespace orra;
using namespace orra::cloud::beastio;
using Clock = std::chrono::steady_clock;

constexpr char kTenant[] = "bench-tenant";
constexpr char kReaderUuid[] = "BENCH-0000-0000-0000-000000000001";
constexpr char kDispatchUuid[] = "BENCH-0000-0000-0000-000000000002";
constexpr char kConnectionUuid[] = "BENCH-0000-0000-0000-000000000003";
constexpr int kMessages = 20000;
const int kRounds = orra::bench::Repeats(7);
constexpr auto kLimit = std::chrono::seconds(120);

const nlohmann::json kData = {
    {"uuid", "c-1"}, {"script", ""}, {"action", "noop"}, {"timestamp", 1}};

[[noreturn]] void Die(const base::Error& err) {
  std::fprintf(stderr, "bench cloud-dispatch: %s\n", err.Text().c_str());
  std::exit(1);
}

double Rate(Clock::duration took) {
  return kMessages / std::chrono::duration<double>(took).count();
}

// Asks the simulator to push kMessages small command messages to the device `uuid`.
void Push(cloudsim::Simulator& sim, const char* uuid) {
  const nlohmann::json push = {{"cmd", "push"},
                               {"device", uuid},
                               {"channel", "command"},
                               {"data", kData},
                               {"count", kMessages}};
  if (auto answer = sim.Control(push); !answer) Die(answer.error());
}

std::string Address(cloudsim::Simulator& sim) { return "127.0.0.1:" + std::to_string(sim.port()); }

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

// The conversation's read and dispatch loops over GetConnection, running for the whole bench.
class Dispatch {
 public:
  Dispatch(cloudsim::Simulator& sim, const std::string& key) : sim_(sim) {
    auto conn = cloud::GetConnection(kDispatchUuid, kTenant, Address(sim), key);
    if (!conn) Die(conn.error());
    cloud::MessageRoute route = cloud::NewMessageRoute();
    route.AddRoute("command", counter_);
    conversation_.Reset();
    conversation_.SetConn(std::shared_ptr<cloud::ConnectionInterface>(std::move(*conn)));
    conversation_.SetRouteMap(route);
    runner_ = std::jthread([this] { conversation_.Run(); });
  }
  ~Dispatch() { conversation_.Close().IgnoreError(); }

  double Round() {
    std::promise<void> done;
    counter_->Arm(kMessages, &done);
    const auto start = Clock::now();
    Push(sim_, kDispatchUuid);
    if (done.get_future().wait_for(kLimit) != std::future_status::ready) {
      Die(base::Error::New("conversation did not dispatch every message in time"));
    }
    return Rate(Clock::now() - start);
  }

 private:
  cloudsim::Simulator& sim_;
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  cloud::conversation conversation_;
  std::jthread runner_;
};

// GetConnection's blocking ReadMessage alone.
class ConnectionRead {
 public:
  ConnectionRead(cloudsim::Simulator& sim, const std::string& key) : sim_(sim) {
    auto conn = cloud::GetConnection(kConnectionUuid, kTenant, Address(sim), key);
    if (!conn) Die(conn.error());
    conn_ = std::move(*conn);
  }
  ~ConnectionRead() { conn_->Close().IgnoreError(); }

  double Round() {
    const auto start = Clock::now();
    Push(sim_, kConnectionUuid);
    for (int i = 0; i < kMessages; ++i) {
      if (auto message = conn_->ReadMessage(); !message) Die(message.error());
    }
    return Rate(Clock::now() - start);
  }

 private:
  cloudsim::Simulator& sim_;
  std::unique_ptr<cloud::ConnectionInterface> conn_;
};

// The floor: a bare Beast TLS WebSocket reading the same pushes on one thread.
class BareReader {
 public:
  BareReader(cloudsim::Simulator& sim, const std::string& key) : sim_(sim), ws_(ioc_, ctx_) {
    const std::string host = Address(sim);
    auto request = cloud::NewRequest("GET", "wss://" + host + std::string(cloud::kWebsocketPath));
    if (!request) Die(request.error());
    auto signature = cloud::getSignData(key, *request);
    auto info = cloud::getClientInfoHeader(kReaderUuid, kTenant);
    if (!signature || !info) Die(base::Error::New("cannot sign the bench request"));
    ctx_.load_verify_file(sim.tls().ca_cert);
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws_.next_layer().native_handle()), "127.0.0.1");
    error_code ec;
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), sim.port()), ec);
    if (!ec) ws_.next_layer().handshake(asio::ssl::stream_base::client, ec);
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(std::string(cloud::kSignatureHeader), *signature);
      req.set(std::string(cloud::kUserInfoHeader), *info);
    }));
    if (!ec) ws_.handshake(host, std::string(cloud::kWebsocketPath), ec);
    if (ec) Die(base::Errorf("bare Beast dial: {}", ec.message()));
  }
  ~BareReader() { beast::get_lowest_layer(ws_).close(); }

  double Round() {
    int left = kMessages;
    error_code ec;
    std::function<void(error_code, size_t)> on_read = [&](error_code e, size_t) {
      if (e.failed()) {
        ec = e;
        return;
      }
      buffer_.clear();
      if (--left > 0) ws_.async_read(buffer_, on_read);
    };
    const auto start = Clock::now();
    Push(sim_, kReaderUuid);
    beast::get_lowest_layer(ws_).expires_after(kLimit);
    ws_.async_read(buffer_, on_read);
    ioc_.restart();
    ioc_.run();
    if (ec) Die(base::Errorf("bare Beast read: {}", ec.message()));
    return Rate(Clock::now() - start);
  }

 private:
  cloudsim::Simulator& sim_;
  asio::io_context ioc_;
  asio::ssl::context ctx_{asio::ssl::context::tls_client};
  TlsWebsocket ws_;
  beast::flat_buffer buffer_;
};

void Print(const char* name, double value, double floor) {
  std::printf("bench %s: %.0f messages/s, floor %.0f messages/s, ratio %.2f (median of %d)\n", name,
              value, floor, value / floor, kRounds);
}

}  // namespace

int main() {
  const orra::base::testing::TempFolder folder("orra-bench-cloud");
  const std::filesystem::path dir = folder.path();
  std::filesystem::create_directories(dir / "log");
  // The conversation logs every message as the agent does, into a log file.
  log::ResetLogPathAndLogLevel((dir / "log" / "service.log").string(),
                               (dir / "component.debug").string());

  const auto keys = cloud::testing::MakeDeviceKeyPair();
  const std::string state = (dir / "state.json").string();
  if (base::Error e = cloudsim::UpdateState(
          state,
          [&](cloudsim::SimState& s) -> base::Error {
            for (const char* uuid : {kReaderUuid, kDispatchUuid, kConnectionUuid}) {
              s.tenants[kTenant].devices.push_back(
                  {uuid, keys.public_key_pem, crypto::Base64Encode(std::string(16, 'k')),
                   crypto::Base64Encode(std::string(32, 'm')), "", "updated"});
            }
            return {};
          });
      e.failed()) {
    Die(e);
  }
  cloudsim::Simulator sim({state, dir.string(), 0, {}});
  if (base::Error e = sim.Start(); e.failed()) Die(e);
  setenv("SSL_CERT_FILE", sim.tls().ca_cert.c_str(), 1);

  std::vector<double> echo, reader, dispatch, read;
  {
    const std::string message = kData.dump();
    bench::TlsEcho tls(sim.tls().ca_cert, sim.tls().server_cert, sim.tls().server_key);
    BareReader bare(sim, keys.private_key_text);
    Dispatch conversation(sim, keys.private_key_text);
    ConnectionRead connection(sim, keys.private_key_text);
    for (int round = 0; round < kRounds; ++round) {
      reader.push_back(bare.Round());
      dispatch.push_back(conversation.Round());
      read.push_back(connection.Round());
      const auto start = Clock::now();
      for (int i = 0; i < kMessages; ++i) tls.Trip(message);
      echo.push_back(Rate(Clock::now() - start));
    }
  }
  sim.Stop();
  using bench::Median;
  Print("cloud-dispatch-vs-reader", Median(dispatch), Median(reader));
  Print("cloud-connection-read", Median(read), Median(reader));
  Print("cloud-dispatch", Median(dispatch), Median(echo));
  return 0;
}
