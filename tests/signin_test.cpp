// Sign-in through orra-logon against the real agent: refusals, the action table by device
// status, clients that must not hold up the agent's stop, overlapping clients, and hostile ones.

#include "logon/client/signin.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/skip_outside_ci.h"
#include "harness.h"
#include "logon/client/client.h"
#include "logon/protocol/framing.h"
#include "logon/server.h"
#include "platform/local_socket.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

struct LogonRun {
  int status = -1;
  std::string output;
};

// orra-logon with the fixture's environment; passwords, one line per login, from a file.
LogonRun Logon(const AgentFixture& f, std::vector<std::string> args,
               const std::string& passwords = "") {
  f.Write("passwords", passwords);
  args.insert(args.begin(), {"--timeout", "20", "--password-file", f.File("passwords")});
  LogonRun run;
  run.status = f.RunTool("orra-logon", args, &run.output);
  return run;
}

class SignInTest : public ::testing::Test {
 protected:
  void Start(const std::string& status = "") {
    ASSERT_EQ(f_.Provision(), 0);
    if (!status.empty()) f_.Write("device_status", status);
    f_.StartAgent();
    ASSERT_EQ(f_.WaitForStartupEnded(10s), "start-up done");
  }
  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  AgentFixture f_;
};

// Offline, with no stored records to fall back on: the cloud's silence is code 6, while the
// reserved names, in any letter case, are refused outright (code 5) and the connection goes on.
TEST_F(SignInTest, OfflineRefusalsAndReservedNames) {
  Start();
  LogonRun alice = Logon(f_, {"login", "alice"}, "pw\n");
  EXPECT_EQ(alice.status, 3) << alice.output;
  EXPECT_EQ(alice.output, "login refused step=1 code=6 reason=\"request server failed\"\n");

  LogonRun guest = Logon(
      f_, {"login", "GUEST", "login", "KavoOrraiaAccount", "call", "check_websocket_connected"},
      "pw\npw\n");
  EXPECT_EQ(guest.status, 3) << guest.output;
  EXPECT_EQ(guest.output,
            "login refused step=1 code=5 reason=\"request server failed\"\n"
            "login refused step=1 code=5 reason=\"request server failed\"\n"
            R"({"success":true,"data":{"ready":false}})"
            "\n");
}

TEST_F(SignInTest, ARestrictedDeviceOffersOnlyAuthAndSetConnected) {
  Start("restricted");
  LogonRun run = Logon(f_,
                       {"call", "check_login", R"({"process_id":7})", "call", "get_random_key",
                        "{}", "login", "alice"},
                       "pw\n");
  EXPECT_EQ(run.status, 4) << run.output;
  EXPECT_EQ(run.output, R"({"success":false,"data":{"code":2,"reason":"action not offered"}})"
                        "\n"
                        R"({"success":false,"data":{"code":2,"reason":"action not offered"}})"
                        "\n"
                        "login refused step=1 code=6 reason=\"request server failed\"\n");
}

TEST_F(SignInTest, RandomKeyNeedsASignIn) {
  Start();
  LogonRun run = Logon(f_, {"call", "get_random_key", "{}", "call", "check_master_key"});
  EXPECT_EQ(run.status, 4) << run.output;
  EXPECT_EQ(run.output, R"({"success":false,"data":{"code":4,"reason":"action requires"}})"
                        "\n"
                        R"({"success":true,"data":{"ready":false}})"
                        "\n");
}

// A client waiting in set_connected for a cloud that never comes: when it gives up, the agent
// notices; when it stays, the agent's stop ends the wait and answers it. Either way the stop is
// as quick as with no client at all.
TEST_F(SignInTest, ClientsWaitingInSetConnectedDoNotHoldUpTheStop) {
  Start();
  LogonRun leaving =
      Logon(f_, {"--timeout", "1", "call", "set_connected", R"({"connected":true})"});
  EXPECT_EQ(leaving.status, 1) << leaving.output;
  EXPECT_TRUE(f_.WaitForLog("setconnected true given up", 5s));

  auto staying = std::async(std::launch::async, [&] {
    return Logon(f_, {"call", "set_connected", R"({"connected":true})"});
  });
  ASSERT_EQ(staying.wait_for(1s), std::future_status::timeout) << "set_connected should wait";
  EXPECT_LT(f_.StopAgent(), 4s);
  EXPECT_TRUE(WIFEXITED(f_.stop_status()) && WEXITSTATUS(f_.stop_status()) == 0);
  LogonRun answered = staying.get();
  EXPECT_EQ(answered.output, R"({"success":false,"data":{"code":1,"reason":"internal error"}})"
                             "\n");
}

// The agent online against the simulator, with one directory user per status.
class OnlineSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    // The agent trusts the simulator's authority and goes to it directly, quickly.
    sim_.TrustFromThisProcess();
    ASSERT_EQ(sim_.Provision({"--status", "init"}), 0);
    f_.Write("test_backoff_unit_ms", "100");
    f_.Write("test_answer_wait_ms", "1000");
    User("alice", "u-alice", {"--password", "pw"});
    for (const auto& [name, status] :
         std::vector<std::pair<std::string, std::string>>{{"dora", "Disabled"},
                                                          {"sam", "Staged"},
                                                          {"pat", "PasswordPending"},
                                                          {"exp", "PasswordExpired"},
                                                          {"odd", "Locked"}}) {
      User(name, "u-" + name, {"--password", "pw", "--status", status});
    }
    User("zero", "u-zero",
         {"--srp-salt", "01", "--srp-verifier", "0", "--hash-type", "pbkdf2-sha256", "--hash-meta",
          R"({"iterations":1})"});
  }
  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  // A directory user with a licence, so the directory grants it to the device.
  void User(const std::string& name, const std::string& id, std::vector<std::string> extra) {
    ASSERT_EQ(sim_.AddUser(name, id, extra), 0);
  }

  void StartOnline() {
    f_.StartAgent();
    ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 20s)) << f_.Read("log/service.log");
    ASSERT_TRUE(f_.WaitForLog("Verifier db ready", 10s));
  }

  // The r key the device was provisioned with, as the simulator holds it.
  std::string ProvisionedRKey() {
    std::string found;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
      if (!j.is_object() && !j.is_array()) return;
      if (j.is_object() && j.contains("r_key")) found = j["r_key"].get<std::string>();
      for (const auto& item : j) walk(item);
    };
    walk(nlohmann::json::parse(ReadText(sim_.state())));
    return found;
  }

  int UserQueries() {
    int n = 0;
    for (const std::string& line : sim_.Journal()) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      n += !entry.is_discarded() && entry.value("event", "") == "message" &&
           entry.value("channel", "") == "user";
    }
    return n;
  }

  AgentFixture f_;
  CloudSimulator sim_{f_};
};

TEST_F(OnlineSignInTest, ActiveUserSignsInAndTheActionsWorkEncrypted) {
  StartOnline();
  const std::string rkey = ProvisionedRKey();
  ASSERT_FALSE(rkey.empty());
  // A wrong password (code 3) and a refused server proof (code 1) leave the connection usable.
  LogonRun run = Logon(
      f_,
      {"login", "alice", "login", "alice", "login", "alice", "call", "get_random_key", "{}", "call",
       "check_websocket_connected", "call", "check_master_key", "call", "add_activity",
       R"({"level":1,"log_time":1700000000123,"actor":"alice",)"
       R"("event":"login_success","display_args":["alice"]})"},
      "wrong\npw\npw\n");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_EQ(run.output,
            "login refused step=3 code=3 reason=\"challenge failed\"\n"
            "login ok user_id=u-alice\n"
            "login ok user_id=u-alice\n"
            R"({"success":true,"data":{"key":")" +
                rkey +
                R"("}})"
                "\n"
                R"({"success":true,"data":{"ready":true}})"
                "\n"
                R"({"success":true,"data":{"ready":true}})"
                "\n"
                R"({"success":true,"data":{}})"
                "\n");

  LogonRun rejected = Logon(f_, {"--reject-server-proof", "login", "alice"}, "pw\n");
  EXPECT_EQ(rejected.output, "login refused step=4 code=1 reason=\"srp validation failed\"\n");
  EXPECT_EQ(rejected.status, 3);
}

TEST_F(OnlineSignInTest, EachUserStatusHasItsCode) {
  StartOnline();
  LogonRun run = Logon(f_,
                       {"login", "nobody", "login", "dora", "login", "sam", "login", "pat", "login",
                        "exp", "login", "odd", "login", "zero"},
                       "pw\npw\npw\npw\npw\npw\npw\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.output,
            "login refused step=1 code=5 reason=\"request server failed\"\n"
            "login refused step=1 code=8 reason=\"user disabled\"\n"
            "login refused step=1 code=9 reason=\"user staged\"\n"
            "login refused step=1 code=10 reason=\"user password pending\"\n"
            "login refused step=1 code=11 reason=\"user password expired\"\n"
            "login refused step=1 code=7 reason=\"unknown user status (Locked)\"\n"
            "login refused step=3 code=1 reason=\"get session key failed\"\n");
  const int queries = UserQueries();
  LogonRun guest = Logon(f_, {"login", "GUEST"}, "pw\n");
  EXPECT_EQ(guest.output, "login refused step=1 code=5 reason=\"request server failed\"\n");
  EXPECT_EQ(UserQueries(), queries) << "no cloud request for a reserved name";
}

// Offline by request, then back: while offline the stored records answer at once; the switch
// round-trips against the simulator.
TEST_F(OnlineSignInTest, OfflineUsesStoredRecordsAndSetConnectedRoundTrips) {
  StartOnline();
  ASSERT_EQ(Logon(f_, {"login", "alice"}, "pw\n").status, 0);  // stores alice's record
  LogonRun offline = Logon(f_,
                           {"call", "set_connected", R"({"connected":false})", "call",
                            "check_websocket_connected", "login", "alice"},
                           "pw\n");
  EXPECT_EQ(offline.status, 0) << offline.output;
  EXPECT_EQ(offline.output, R"({"success":true,"data":{}})"
                            "\n"
                            R"({"success":true,"data":{"ready":false}})"
                            "\n"
                            "login ok user_id=u-alice\n");
  EXPECT_TRUE(f_.WaitForLog("fallback to get db user data", 0s));
  // Not stored: the cloud cannot be asked, so code 6.
  EXPECT_EQ(Logon(f_, {"login", "dora"}, "pw\n").output,
            "login refused step=1 code=6 reason=\"request server failed\"\n");

  LogonRun online = Logon(
      f_, {"call", "set_connected", R"({"connected":true})", "call", "check_websocket_connected"});
  EXPECT_EQ(online.output, R"({"success":true,"data":{}})"
                           "\n"
                           R"({"success":true,"data":{"ready":true}})"
                           "\n");
  EXPECT_LT(f_.StopAgent(), 5s);
}

TEST_F(OnlineSignInTest, ARestrictedDeviceServesAuthAndSetConnectedOnly) {
  ASSERT_EQ(f_.RunTool("orra-cloud-sim", {"device-status", "--status", "restricted", "--state",
                                          sim_.state(), "--tenant", "tenant-demo"}),
            0);
  f_.Write("device_status", "restricted");
  f_.Write("login_timeout", "1");
  f_.StartAgent();
  ASSERT_TRUE(f_.WaitForLog("Websocket connected (restricted)", 20s)) << f_.Read("log/service.log");
  LogonRun run = Logon(f_,
                       {"login", "alice", "call", "check_login", R"({"process_id":1})", "call",
                        "set_connected", R"({"connected":true})"},
                       "pw\n");
  // A restricted device gets no user records from the cloud, and alice has none stored: the
  // handshake is served and ends in the cloud's silence.
  EXPECT_EQ(run.output,
            "login refused step=1 code=6 reason=\"request server failed\"\n"
            R"({"success":false,"data":{"code":2,"reason":"action not offered"}})"
            "\n"
            R"({"success":true,"data":{}})"
            "\n");
}

// The answer get_random_key gives with the provisioned r key.
std::string RandomKeyAnswer(const std::string& rkey) {
  return R"({"success":true,"data":{"key":")" + rkey + R"("}})";
}

// A signed-in client keeps the agent in the middle of answering it: it sends requests and reads
// none, so the agent's answer waits on a full socket with the r key in use. A second client asks
// for the key twice meanwhile; then the first reads its answers. Every answer is the key.
TEST_F(OnlineSignInTest, OverlappingRandomKeyRequestsAllGetTheKey) {
  StartOnline();
  const std::string rkey = ProvisionedRKey();
  ASSERT_FALSE(rkey.empty());
  auto first = logon::Client::Dial(f_.programdata() + "/agent.sock", 60s);
  ASSERT_TRUE(first) << first.error().Text();
  auto signedIn = logon::SignIn(**first, "alice", "pw");
  ASSERT_TRUE(signedIn && signedIn->success);

  // Far more than the socket buffers hold: the writer stalls once the agent does.
  constexpr int kRequests = 20000;
  const std::string request = R"({"action":"get_random_key","data":{}})";
  std::atomic<int> written{0};
  std::jthread writer([&] {
    while (written.load() < kRequests && (*first)->Write(request).ok()) ++written;
  });
  // Stalled: a second passes without a request written.
  int seen = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] {
    const int now = written.load();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    }
    return now < kRequests && std::chrono::steady_clock::now() - since > 1s;
  })) << "the agent never stopped to wait for the first client";

  // Twice: the second finds the key the first one's end left behind.
  LogonRun second =
      Logon(f_, {"login", "alice", "call", "get_random_key", "{}", "call", "get_random_key", "{}"},
            "pw\n");
  EXPECT_EQ(second.output, "login ok user_id=u-alice\n" + RandomKeyAnswer(rkey) + "\n" +
                               RandomKeyAnswer(rkey) + "\n");

  int wrong = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto answer = (*first)->Read();
    ASSERT_TRUE(answer && *answer) << "answer " << i << " missing";
    wrong += **answer != RandomKeyAnswer(rkey);
  }
  EXPECT_EQ(wrong, 0);
}

// Hostile clients of the logon socket: each is turned away or cut off, with a logged reason,
// while the agent goes on serving the others.
class HostileClientTest : public OnlineSignInTest {
 protected:
  std::string Pipe() const { return f_.programdata() + "/agent.sock"; }

  // What a well-behaved client gets meanwhile.
  void ExpectSignInWorks() {
    LogonRun run = Logon(f_, {"login", "alice"}, "pw\n");
    EXPECT_EQ(run.output, "login ok user_id=u-alice\n");
  }

  // A line of /proc/PID/status, as a number ("Threads", "VmRSS" in KiB).
  long AgentStatus(const std::string& field) const {
    const std::string status = ReadText("/proc/" + std::to_string(f_.agent_pid()) + "/status");
    const size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
  }
};

// Only root can take another uid. The socket file and its folder are opened to everyone, so
// the only thing left to stop the client is the agent's own check of the peer's uid.
TEST_F(HostileClientTest, AClientOfAnotherUidIsRefused) {
  if (::geteuid() != 0) ORRA_SKIP_OUTSIDE_CI("needs root to connect as another uid");
  StartOnline();
  ASSERT_EQ(::chmod(f_.programdata().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(Pipe().c_str(), 0777), 0);
  constexpr uid_t kOther = 65534;
  const std::string frame =
      R"({"action":"check_master_key","data":null})" + std::string(logon::kDelimiter);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  Pipe().copy(address.sun_path, sizeof address.sun_path - 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 0: connected, and closed without an answer; 1: answered; 2: could not connect.
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);  // it may be closed already
    char byte;
    ::_exit(::read(fd, &byte, 1) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the agent answered; 2: the test could not connect";
  EXPECT_TRUE(f_.WaitForLog("ipc client refused (uid 65534)", 5s));
  ExpectSignInWorks();
}

TEST_F(HostileClientTest, ARequestBeyondTheFrameLimitClosesOnlyItsConnection) {
  StartOnline();
  auto conn = platform::DialLocal(Pipe(), 5s);
  ASSERT_TRUE(conn) << conn.error().Text();
  // No delimiter anywhere: the agent may stop reading before all of it is sent.
  (*conn)->Write(std::string(logon::kMaxFrameBuffer + 4096, 'x'), {}).IgnoreError();
  char buf[64];
  auto n = (*conn)->Read(buf, {});
  EXPECT_TRUE(!n || *n == 0) << "the agent answered an oversized request";
  EXPECT_TRUE(f_.WaitForLog("channel closed unexpectedly (a message longer than 65523 bytes)", 5s));
  ExpectSignInWorks();
}

// Raises this process's open-file limit for as long as it lives.
class MoreDescriptors {
 public:
  explicit MoreDescriptors(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit more = saved_;
    more.rlim_cur = std::max(saved_.rlim_cur, wanted);
    more.rlim_max = std::max(saved_.rlim_max, more.rlim_cur);  // root may raise the ceiling
    raised_ = ::setrlimit(RLIMIT_NOFILE, &more) == 0;
  }
  ~MoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool raised() const { return raised_; }

 private:
  rlimit saved_{};
  bool raised_ = false;
};

// Idle connections by the thousand neither lock out a sign-in nor grow the agent without
// bound: beyond the cap, the longest idle ones give way.
TEST_F(HostileClientTest, TenThousandIdleConnectionsDoNotLockOutASignIn) {
  constexpr int kIdle = 10000;
  StartOnline();
  const long threadsBefore = AgentStatus("Threads");
  const long rssBefore = AgentStatus("VmRSS");
  ASSERT_GT(threadsBefore, 0);
  {
    // Opened after the agent started, which keeps its own limit.
    MoreDescriptors limit(kIdle + 512);
    if (!limit.raised()) {
      ORRA_SKIP_OUTSIDE_CI("cannot raise the open-file limit to " + std::to_string(kIdle + 512));
    }
    std::vector<std::unique_ptr<platform::LocalConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
      auto conn = platform::DialLocal(Pipe(), 20s);
      ASSERT_TRUE(conn) << "connection " << i << ": " << conn.error().Text();
      idle.push_back(std::move(*conn));
    }
    ExpectSignInWorks();
    EXPECT_LE(AgentStatus("Threads"), threadsBefore + long(logon::kMaxConnections) + 8)
        << "before: " << threadsBefore;
    // A served connection costs a thread's stack and buffers; ten thousand would be far more.
    EXPECT_LT(AgentStatus("VmRSS") - rssBefore, 64 * 1024) << "KiB";
    EXPECT_TRUE(f_.WaitForLog(
        "ipc connection cap (" + std::to_string(logon::kMaxConnections) + ") reached", 0s));
  }
  ExpectSignInWorks();
}

}  // namespace
}  // namespace orra::e2e
