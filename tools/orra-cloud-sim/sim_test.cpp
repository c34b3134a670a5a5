// The signed connection against the simulator, over real TLS on loopback.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "cloud/connection.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"
#include "cloud/testing/read_within.h"
#include "cloud/testing/test_keys.h"
#include "core/config.h"
#include "crypto/encoding.h"
#include "crypto/rsa.h"
#include "server.h"
#include "sim_state.h"
#include "vault/crypto.h"

namespace orra::cloudsim {
namespace {

using ::orra::base::testing::IsOk;

using ::testing::HasSubstr;
using ::testing::Not;
namespace protocol = cloud::protocol;

// The tenant the fixture registers the device and users under; Dial names it in the identity
// header, so the simulator looks the device up in this tenant.
constexpr char kTenant[] = "tenant-a";
// Written into the state as the device's uuid and sent in the identity header; a dial is admitted
// only because the state lists a device with exactly this uuid.
constexpr char kUuid[] = "4C4C4544-0042-3510-8051-B7C04F4E3232";
// Stored Base64-encoded in the state; the deviceMetaKey test expects these 32 bytes back after
// unsealing with kDeviceKey.
const std::string kMasterKey(32, 'm');
const std::string kDeviceKey(16, 'k');

// A listening TCP socket on loopback; returns the fd and fills `port`.
int ListenLoopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind lets the kernel pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(fd, 8);
  // getsockname reads back the port the kernel chose. With the listen backlog, a client's TCP
  // connect completes even if nobody ever accepts, which the handshake-limit test relies on.
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A minimal HTTP CONNECT proxy for one tunnel; every target is sent to 127.0.0.1:target_port,
// and the CONNECT line it saw is kept.
class ConnectProxy {
 public:
  // Listens before the thread starts, so port() is valid as soon as construction returns and a
  // client may connect before Run reaches accept.
  explicit ConnectProxy(uint16_t target_port) : target_port_(target_port) {
    listen_fd_ = ListenLoopback(port_);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // request_stop makes WaitReadable and the relay loop return within one 100 ms poll; the join
  // comes before closing the listening socket so the thread no longer uses it.
  ~ConnectProxy() {
    thread_.request_stop();
    thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  // The header block the client sent, copied under mu_ because the proxy thread writes it; empty
  // until a client has sent one.
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // Polls in 100 ms slices so a stop request is seen within about that long; returns false only
  // once a stop is requested.
  bool WaitReadable(int fd, std::stop_token& stop) {
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested()) {
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void Run(std::stop_token stop) {
    // Serves a single client: it accepts once, or returns without accepting if stopped first.
    if (!WaitReadable(listen_fd_, stop)) return;
    const int client = accept(listen_fd_, nullptr, nullptr);
    std::string head;
    char buf[16384];
    // Reads until the blank line that ends the request header, however many reads that takes; EOF,
    // a read error or a stop ends the loop early.
    while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(client, stop)) {
      const ssize_t n = read(client, buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = head;
    }
    // The host in the CONNECT line is ignored: the tunnel always goes to loopback at target_port_,
    // so a name that does not resolve still reaches the simulator.
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_port_);
    connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The 200 answer is written after the upstream connect; the client then starts TLS inside the
    // tunnel.
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    write(client, ok.data(), ok.size());
    // Relay loop: entry i's bytes go to fds[1 - i], the other end.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (poll(fds, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR also lead to a read, so a closed side yields n <= 0 and ends the
        // relay instead of polling forever.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        // End of stream, a read error or a short write marks the tunnel closed; both sockets are
        // closed below.
        if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    close(upstream);
    close(client);
  }

  uint16_t target_port_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::mutex mu_;
  std::string request_;
  std::jthread thread_;
};

class SimTest : public ::testing::Test {
 protected:
  // One key pair serves every test of the suite; it is freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    keys_ = new cloud::testing::DeviceKeyPair(cloud::testing::MakeDeviceKeyPair());
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    // PROGRAMDATA is pointed into the temp folder and its directory made before config_ is
    // emplaced, so the fresh config is created under the test's own folder.
    std::filesystem::create_directories(dir_ / "data" / "Kavolane" / "OrraIdentityAgent");
    setenv("PROGRAMDATA", (dir_ / "data").c_str(), 1);
    // Proxy variables from the environment are cleared so they cannot route these dials; the proxy
    // tests set their own.
    unsetenv("HTTPS_PROXY");
    unsetenv("https_proxy");
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    config_.emplace();
    state_ = (dir_ / "state.json").string();
    // Seeds the state: one device with the suite's public key and status "updated", a licensed
    // user, and a user confined to another device.
    ASSERT_THAT(UpdateState(state_,
                            [](SimState& s) -> base::Error {
                              SimDevice device{kUuid,
                                               keys_->public_key_pem,
                                               crypto::Base64Encode(kDeviceKey),
                                               crypto::Base64Encode(kMasterKey),
                                               "",
                                               "updated"};
                              s.tenants[kTenant].devices.push_back(device);
                              SimUser alice;
                              alice.id = "u-1";
                              alice.username = "Alice";
                              alice.srp_salt = "0a0b";
                              s.tenants[kTenant].users.push_back(alice);
                              SimUser bob;
                              bob.id = "u-2";
                              bob.username = "bob";
                              // This user's device list lacks kUuid, so a user request from this
                              // device reports the user as forbidden.
                              bob.devices = std::vector<std::string>{"another-device"};
                              s.tenants[kTenant].users.push_back(bob);
                              // Only "u-1" is licensed, so only its user answer carries license
                              // true.
                              s.tenants[kTenant].licenses = {"u-1"};
                              return {};
                            }),
                IsOk());
    // Port 0 lets the simulator take any free port; the extra host name goes into the server
    // certificate for the proxy test to dial by.
    sim_ = std::make_unique<Simulator>(SimOptions{state_, dir_.string(), 0, {"cloud.orra.test"}});
    ASSERT_THAT(sim_->Start(), IsOk());
    // Set after Start because Start makes the certificates; the untrusted-server test overrides
    // it.
    setenv("SSL_CERT_FILE", sim_->tls().ca_cert.c_str(), 1);
  }

  void TearDown() override { sim_.reset(); }

  std::string Domain(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(sim_->port());
  }

  // Dials as kUuid of kTenant with the given private key; a refused upgrade comes back as an
  // error, not a connection.
  base::Result<std::unique_ptr<cloud::ConnectionInterface>> Dial(const std::string& domain,
                                                                 const std::string& key) {
    return cloud::GetConnection(kUuid, kTenant, domain, key);
  }

  // Sends a request and returns the answer's envelope.
  protocol::Message Ask(cloud::ConnectionInterface& conn, std::string_view channel,
                        const std::string& data) {
    // On any failure the expectation is recorded and an empty Message returned, so the caller's
    // checks fail; ReadWithin bounds the wait instead of blocking.
    EXPECT_THAT(conn.WriteMessage(cloud::MessageType::kText,
                                  protocol::EncodeMessage(channel, base::json::Raw{data}).value()),
                IsOk());
    auto in = cloud::testing::ReadWithin(conn);
    EXPECT_TRUE(in.has_value()) << in.error().Text();
    if (!in) return {};
    return protocol::DecodeMessage(in->data).value();
  }

  // The journal holds every entry since Start, so counts include every dial and request made
  // earlier in the same test.
  std::vector<JournalEntry> EntriesOf(const std::string& event) const {
    std::vector<JournalEntry> out;
    for (auto& e : sim_->Journal()) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }

  static cloud::testing::DeviceKeyPair* keys_;
  base::testing::TempFolder temp_{"orra-sim-test"};
  std::optional<core::ScopedFreshConfigForTesting> config_;
  const std::filesystem::path dir_ = temp_.path();
  std::string state_;
  std::unique_ptr<Simulator> sim_;
};

cloud::testing::DeviceKeyPair* SimTest::keys_ = nullptr;

TEST_F(SimTest, SignsTheFixedRequestStringAndIsAdmitted) {
  auto request = cloud::NewRequest("GET", "wss://" + Domain() + "/ws/v1/websocket");
  ASSERT_TRUE(request);
  auto text = cloud::GetSignString(*request, cloud::GetSignFieldValueDefault);
  ASSERT_TRUE(text);
  // The string is method, a space, the path and two trailing spaces: 3 + 1 + 16 + 2 = 22
  // characters.
  EXPECT_EQ(*text, "GET /ws/v1/websocket  ");
  EXPECT_EQ(text->size(), 22u);
  auto header = cloud::getSignData(keys_->private_key_text, *request);
  ASSERT_TRUE(header);
  auto signature = crypto::Base64Decode(*header);
  ASSERT_TRUE(signature);
  // The header is Base64 of an RSA-SHA256 signature over that string, checkable with the device's
  // public key.
  EXPECT_TRUE(crypto::RsaVerifySha256(keys_->public_key_pem, "GET /ws/v1/websocket  ", *signature));

  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  // The answer's status comes from the device's entry in the state file.
  auto answer = Ask(**conn, "deviceStatus", "{}");
  EXPECT_EQ(answer.channel, "deviceStatus");
  EXPECT_EQ(answer.data.text, R"({"status":"updated"})");
  ASSERT_EQ(EntriesOf("connected").size(), 1u);
  EXPECT_EQ(EntriesOf("connected")[0].device, kUuid);
}

// A fresh key pair signs for a registered uuid, so the identity is found but the signature fails
// against the stored public key: a 401 refusal, journalled as "refused" with the reason.
TEST_F(SimTest, WrongKeyIsRefusedAsADialFailure) {
  const auto other = cloud::testing::MakeDeviceKeyPair();
  auto conn = Dial(Domain(), other.private_key_text);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Text(), HasSubstr("refused the WebSocket upgrade (401"));
  ASSERT_EQ(EntriesOf("refused").size(), 1u);
  EXPECT_THAT(EntriesOf("refused")[0].detail, HasSubstr("signature does not verify"));
  EXPECT_TRUE(EntriesOf("connected").empty());
}

// A key that does not decode stops Dial before any socket is opened, so the journal stays empty.
TEST_F(SimTest, MalformedKeyFailsBeforeDialling) {
  auto conn = Dial(Domain(), "not base64!");
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Text(), ::testing::StartsWith("private key decode error"));
  EXPECT_TRUE(sim_->Journal().empty());
}

TEST_F(SimTest, IdentityHeaderHoldsTenantRoleUuidInOrder) {
  auto header = cloud::getClientInfoHeader(kUuid, kTenant);
  ASSERT_TRUE(header);
  auto json = crypto::Base64Decode(*header);
  ASSERT_TRUE(json);
  // Compared as exact text, so the key order tenant, role, uuid is part of what is checked.
  EXPECT_EQ(*json, std::string(R"({"tenant":"tenant-a","role":"device","uuid":")") + kUuid + "\"}");
}

TEST_F(SimTest, DomainWithHostNameAndPortVerifiesTheName) {
  // Dialling by "localhost" succeeds, so the server certificate carries that name.
  auto conn = Dial(Domain("localhost"), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  // A name the certificate does not carry fails verification (reached through a tunnel, since
  // it does not resolve).
  ConnectProxy proxy(sim_->port());
  // The proxy dials loopback whatever the name, so TLS reaches the simulator and fails on the name
  // check before any upgrade, leaving no "refused" entry.
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto wrong = Dial(Domain("elsewhere.orra.test"), keys_->private_key_text);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), HasSubstr("certificate"));
  EXPECT_TRUE(EntriesOf("refused").empty());
}

TEST_F(SimTest, UntrustedServerIsRefused) {
  unsetenv("SSL_CERT_FILE");
  // With the CA file pointing at a path that does not exist, the simulator's certificate cannot be
  // verified.
  setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Text(), HasSubstr("certificate"));
}

TEST_F(SimTest, ProxyTunnelCarriesTheConnection) {
  ConnectProxy proxy(sim_->port());
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto conn = Dial(Domain("cloud.orra.test"), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  // The CONNECT line carries the host and port exactly as the domain gave them.
  EXPECT_THAT(proxy.request(),
              ::testing::StartsWith("CONNECT cloud.orra.test:" + std::to_string(sim_->port()) +
                                    " HTTP/1.1\r\n"));
  EXPECT_EQ(Ask(**conn, "deviceStatus", "{}").data.text, R"({"status":"updated"})");
}

TEST_F(SimTest, NoProxyHostGoesDirect) {
  // NO_PROXY matches the host, so the dial ignores the dead proxy and fails at name lookup; a
  // proxied dial would have failed on connecting instead.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // nothing listens there
  setenv("NO_PROXY", "orra.test", 1);
  // cloud.orra.test does not resolve, so a direct dial fails on the name, not on the proxy.
  auto conn = Dial(Domain("cloud.orra.test"), keys_->private_key_text);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Text(), HasSubstr("lookup"));
}

TEST_F(SimTest, SilentPeerFailsAtTheHandshakeLimit) {
  // Sets the handshake limit to "1"; the bounds below expect the dial to end after about one
  // second.
  ASSERT_THAT(core::SetConfig(cloud::kConfigHandshakeTimeout, "1"), IsOk());
  uint16_t port = 0;
  // The kernel completes the TCP connect into the backlog but nothing accepts or writes, so the
  // TLS handshake waits until the limit.
  const int fd = ListenLoopback(port);  // accepts at the kernel level, never answers
  const auto start = std::chrono::steady_clock::now();
  auto conn = Dial("127.0.0.1:" + std::to_string(port), keys_->private_key_text);
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Text(), HasSubstr("timed out (handshake not done within"));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(SimTest, CloseUnblocksAPendingReadAndIsRepeatable) {
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Shared ownership keeps the connection alive for both the closing thread and this one.
  std::shared_ptr<cloud::ConnectionInterface> shared(std::move(*conn));
  std::thread closer([shared] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(shared->Close(), IsOk());
  });
  // Blocks until the other thread's Close, about 100 ms later, ends it with a failure; a second
  // Close still succeeds, while a write or read afterwards fails.
  auto read = shared->ReadMessage();
  closer.join();
  EXPECT_FALSE(read);
  EXPECT_THAT(shared->Close(), IsOk());
  EXPECT_TRUE(shared->WriteMessage(cloud::MessageType::kText, "{}").failed());
  EXPECT_FALSE(shared->ReadMessage());
}

TEST_F(SimTest, NothingReadAheadIsDeliveredAfterClose) {
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Four pushes arrive while only one is read; the other three may already be buffered in the
  // connection.
  ASSERT_THAT(sim_->Control({{"cmd", "push"},
                             {"channel", "notifyDevice"},
                             {"data", {{"action", "fullsync"}}},
                             {"count", 4}}),
              IsOk());
  ASSERT_TRUE(cloud::testing::ReadWithin(**conn));
  // Waits so the other three pushes have arrived before Close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the rest arrive and wait
  EXPECT_THAT((*conn)->Close(), IsOk());
  EXPECT_FALSE((*conn)->ReadMessage()) << "a closed connection delivers nothing more";
}

TEST_F(SimTest, PingsAreAnsweredWhileAReadWaits) {
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::shared_ptr<cloud::ConnectionInterface> shared(std::move(*conn));
  // The reader blocks in ReadMessage while the ping arrives, so the pong shows pings are answered
  // during a pending read; Close later unblocks it so join returns.
  std::thread reader([shared] { std::ignore = shared->ReadMessage(); });
  // "pinged" counts sessions pinged: 1, the single connected device.
  EXPECT_EQ(sim_->Control({{"cmd", "ping"}}).value()["pinged"], 1);
  base::testing::Eventually([&] { return !EntriesOf("pong").empty(); });
  EXPECT_THAT(shared->Close(), IsOk());
  reader.join();
  EXPECT_EQ(EntriesOf("pong").size(), 1u);
}

TEST_F(SimTest, AnswersMetaKeySealedWithTheDeviceKey) {
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto answer = Ask(**conn, "deviceMetaKey", "{}");
  auto message = base::json::Decode<protocol::DeviceMetaKeyMessage>(answer.data.text);
  ASSERT_TRUE(message);
  auto sealed = crypto::Base64Decode(message->key);
  ASSERT_TRUE(sealed);
  // The answer's key is Base64 of the master key sealed with the device key, so unsealing with
  // kDeviceKey gives kMasterKey.
  EXPECT_EQ(vault::Decrypt(*sealed, kDeviceKey).value(), kMasterKey);
}

TEST_F(SimTest, AnswersUsersWithNotFoundForbiddenAndLicence) {
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  // With idType "Username", the upper-case first id finds the first user, so the match ignores
  // case; the second is forbidden by its device list and the third is unknown.
  auto answer = Ask(**conn, "user",
                    R"({"users":[{"id":"ALICE","version":0},{"id":"bob","version":0},)"
                    R"({"id":"carol","version":0}],"idType":"Username"})");
  auto infos = base::json::Decode<protocol::UserInfos>(answer.data.text);
  ASSERT_TRUE(infos);
  EXPECT_EQ(infos->idType, "Username");
  EXPECT_EQ(infos->notFound, std::vector<std::string>{"carol"});
  EXPECT_EQ(infos->forbidden, std::vector<std::string>{"bob"});
  ASSERT_EQ(infos->users.size(), 1u);
  EXPECT_EQ(infos->users[0].id, "u-1");
  EXPECT_EQ(infos->users[0].srpSalt, "0a0b");
  EXPECT_TRUE(infos->users[0].license);
  // Each request received is journalled as "message" with its channel; this test sends exactly
  // one.
  ASSERT_EQ(EntriesOf("message").size(), 1u);
  EXPECT_EQ(EntriesOf("message")[0].channel, "user");
}

TEST_F(SimTest, AStateChangeIsSeenByTheNextRequest) {
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  const std::string carol = R"({"users":[{"id":"carol","version":0}],"idType":"Username"})";
  auto before = base::json::Decode<protocol::UserInfos>(Ask(**conn, "user", carol).data.text);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->notFound, std::vector<std::string>{"carol"});

  // The state file is rewritten under its lock while the simulator runs; the next request reads
  // the new user.
  ASSERT_THAT(UpdateState(state_,
                          [](SimState& s) -> base::Error {
                            SimUser user;
                            user.id = "u-3";
                            user.username = "carol";
                            s.tenants[kTenant].users.push_back(user);
                            return {};
                          }),
              IsOk());
  auto after = base::json::Decode<protocol::UserInfos>(Ask(**conn, "user", carol).data.text);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->notFound.empty());
  ASSERT_EQ(after->users.size(), 1u);
  EXPECT_EQ(after->users[0].id, "u-3");
}

TEST_F(SimTest, PushesAndMisbehavesOnCommand) {
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  // "sent" counts the envelopes sent: one push to the single connected device.
  EXPECT_EQ(
      sim_->Control(
              {{"cmd", "push"}, {"channel", "notifyDevice"}, {"data", {{"action", "fullsync"}}}})
          .value()["sent"],
      1);
  auto pushed = cloud::testing::ReadWithin(**conn);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->data, R"({"channel":"notifyDevice","data":{"action":"fullsync"}})");

  // With binary set, raw is sent as a binary frame rather than wrapped in an envelope.
  ASSERT_THAT(sim_->Control({{"cmd", "push"}, {"raw", "\x01\x02"}, {"binary", true}}), IsOk());
  auto binary = cloud::testing::ReadWithin(**conn);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->type, cloud::MessageType::kBinary);

  // Without binary, raw goes out as a text frame exactly as given, though it is not JSON.
  ASSERT_THAT(sim_->Control({{"cmd", "push"}, {"raw", "not json"}}), IsOk());
  auto garbage = cloud::testing::ReadWithin(**conn);
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->type, cloud::MessageType::kText);
  EXPECT_EQ(garbage->data, "not json");

  // A muted channel gets no answer; the next request on another channel does.
  ASSERT_THAT(sim_->Control({{"cmd", "behave"}, {"channel", "deviceStatus"}, {"mute", true}}),
              IsOk());
  // The muted request is written without reading; the next Ask then reads the deviceMetaKey
  // answer, showing nothing arrived for deviceStatus first.
  ASSERT_THAT(
      (*conn)->WriteMessage(cloud::MessageType::kText, R"({"channel":"deviceStatus","data":{}})"),
      IsOk());
  EXPECT_EQ(Ask(**conn, "deviceMetaKey", "{}").channel, "deviceMetaKey");

  // A delayed channel answers late; reset restores prompt answers.
  ASSERT_THAT(sim_->Control({{"cmd", "behave"}, {"channel", "deviceMetaKey"}, {"delay_ms", 300}}),
              IsOk());
  // The clock starts before the request is sent, so the answer must take at least the 300 ms
  // delay.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(**conn, "deviceMetaKey", "{}").channel, "deviceMetaKey");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // reset forgets both behaves, so deviceStatus is answered again.
  ASSERT_THAT(sim_->Control({{"cmd", "reset"}}), IsOk());
  EXPECT_EQ(Ask(**conn, "deviceStatus", "{}").channel, "deviceStatus");

  // drop closes TCP without a close frame, so the read fails from the peer's side, not this side's
  // close.
  ASSERT_THAT(sim_->Control({{"cmd", "drop"}}), IsOk());
  auto dropped = cloud::testing::ReadWithin(**conn);
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error().Text(), Not(HasSubstr("the connection was closed on this side")))
      << "ended by the peer's drop, not by the read guard";
}

// Broken answers on command: a frame that is not a message, then the connection closed where
// the answer would have come.
TEST_F(SimTest, AnswersWithGarbageOrDropsOnCommand) {
  auto conn = Dial(Domain(), keys_->private_key_text);
  ASSERT_TRUE(conn) << conn.error().Text();
  const std::string request = R"({"channel":"deviceStatus","data":{}})";
  // With this behave, the answer frame does not decode as a message envelope.
  ASSERT_THAT(sim_->Control({{"cmd", "behave"}, {"channel", "deviceStatus"}, {"garbage", true}}),
              IsOk());
  ASSERT_THAT((*conn)->WriteMessage(cloud::MessageType::kText, request), IsOk());
  auto garbage = cloud::testing::ReadWithin(**conn);
  ASSERT_TRUE(garbage);
  EXPECT_FALSE(protocol::DecodeMessage(garbage->data).has_value()) << garbage->data;

  ASSERT_THAT(sim_->Control({{"cmd", "behave"}, {"channel", "deviceStatus"}, {"drop", true}}),
              IsOk());
  ASSERT_THAT((*conn)->WriteMessage(cloud::MessageType::kText, request), IsOk());
  // With the drop behave the connection closes where the answer would be, and the simulator
  // journals one "dropped" entry.
  EXPECT_FALSE(cloud::testing::ReadWithin(**conn).has_value());
  EXPECT_EQ(EntriesOf("dropped").size(), 1u);
}

}  // namespace
}  // namespace orra::cloudsim

namespace orra::cloudsim {
namespace {

TEST_F(SimTest, RefusesUpgradesWhileToldTo) {
  // With a count of 2 the next two upgrades get 503 and the third is admitted; without a count
  // every upgrade is refused until reset, giving 2 + 2 = 4 "refused" entries.
  ASSERT_THAT(sim_->Control({{"cmd", "refuse"}, {"count", 2}}), IsOk());
  for (int i = 0; i < 2; ++i) {
    auto refused = Dial(Domain(), keys_->private_key_text);
    ASSERT_FALSE(refused) << i;
    EXPECT_THAT(refused.error().Text(), HasSubstr("503"));
  }
  EXPECT_TRUE(Dial(Domain(), keys_->private_key_text)) << "the count is used up";

  // Without a count every upgrade is refused until the reset.
  ASSERT_THAT(sim_->Control({{"cmd", "refuse"}}), IsOk());
  EXPECT_FALSE(Dial(Domain(), keys_->private_key_text));
  EXPECT_FALSE(Dial(Domain(), keys_->private_key_text));
  ASSERT_THAT(sim_->Control({{"cmd", "reset"}}), IsOk());
  EXPECT_TRUE(Dial(Domain(), keys_->private_key_text));
  EXPECT_EQ(EntriesOf("refused").size(), 4u);
}

}  // namespace
}  // namespace orra::cloudsim
