#include "logon/server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "base/testing/skip_outside_ci.h"
#include "base/testing/temp_folder.h"
#include "core/config.h"
#include "core/files.h"
#include "logon/client/client.h"
#include "logon/protocol/encrypted_channel.h"
#include "platform/acl.h"
#include "platform/local_socket.h"
#include "platform/system_paths.h"

namespace orra::logon {
namespace {

using ::orra::base::testing::IsOk;

using namespace std::chrono_literals;
const std::string D(kDelimiter);

struct Echo {
  std::string action;
  bool authenticated = false;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("action", &Echo::action),
                           base::Field("authenticated", &Echo::authenticated));
  }
};

// Test handshake: {"ok":bool,"fill":"c"} agrees on the key of 32 times c; with "more" it first
// waits for one more message from the client, as the real handshake's later steps do.
struct FakeAuth {
  bool ok = false;
  std::string fill;
  bool more = false;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("ok", &FakeAuth::ok), base::Field("fill", &FakeAuth::fill),
                           base::Field("more", &FakeAuth::more));
  }
};

std::string KeyOf(char c) { return std::string(32, c); }

std::string Answer(const std::string& action, bool authenticated) {
  Response r;
  r.SetData(true, Echo{action, authenticated});
  return base::json::Encode(r);
}

const std::string kInvalid = R"({"success":false,"data":{"code":2,"reason":"invalid request"}})";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = temp_.File("agent.sock");
    paths_.emplace(platform::SystemPaths{.program_data = temp_.path()});
    std::filesystem::create_directories(*core::GetDataFolder());
  }

  void TearDown() override {
    Stop();
    paths_.reset();
  }

  ServerHandlers Handlers() {
    return ServerHandlers{[](const base::json::Raw& data, IChannel& channel,
                             std::stop_token) -> base::Result<std::string> {
                            auto req = base::json::Decode<FakeAuth>(data.text);
                            if (req && req->more) {
                              auto next = channel.Read();
                              if (!next || !*next) return base::Fail(base::Error::New("gone"));
                            }
                            ResponseWithError answer;
                            if (!req || !req->ok || req->fill.empty()) {
                              answer.SetErrorCode(kCodeChallengeFailed, "challenge failed");
                              responseClient(answer, channel);
                              return base::Fail(base::Error::New("refused"));
                            }
                            answer.success = true;
                            responseClient(answer, channel);
                            return KeyOf(req->fill[0]);
                          },
                          [this](bool authenticated, const Request& request, IChannel& channel,
                                 std::stop_token stop, std::string_view) {
                            if (request.action == "busy") {
                              ++busy_;
                              while (!release_.load() && !stop.stop_requested())
                                std::this_thread::sleep_for(1ms);
                            }
                            Response r;
                            r.SetData(true, Echo{request.action, authenticated});
                            if (base::Error err = channel.Write(base::json::Encode(r));
                                err.failed()) {
                              ORRA_ERROR(IpcLog(), "Send response failed ({})", err);
                            }
                            routed_++;
                          }};
  }

  void Start() {
    auto server = NewServer(path_, Handlers());
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    AcceptInBackground();
  }

  // A server whose handshakes must end within `handshakeDeadline`.
  void Start(std::chrono::milliseconds handshakeDeadline) {
    auto listener = platform::ListenLocal(path_, std::vector<uid_t>{::getuid()});
    ASSERT_TRUE(listener) << listener.error().Text();
    server_ =
        std::make_unique<Server>(std::move(*listener), Handlers(), std::set<uid_t>{0, ::getuid()},
                                 [handshakeDeadline] { return handshakeDeadline; });
    AcceptInBackground();
  }

  void AcceptInBackground() {
    accept_ = std::jthread([s = server_.get()] {
      while (s->Handle().ok()) {
      }
    });
  }

  void Stop() {
    if (server_) {
      EXPECT_THAT(server_->Close(), IsOk());
    }
    accept_ = {};
    server_.reset();
  }

  std::unique_ptr<Client> Dial() {
    auto c = Client::Dial(path_, 10s);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  static void WriteRaw(Client& c, const std::string& bytes) {
    ASSERT_THAT(c.connection().Write(bytes, {}), IsOk());
  }

  // The next message, or "<closed>" / "<error: ...>".
  static std::string Next(Client& c) {
    auto m = c.Read();
    if (!m) return "<error: " + m.error().Text() + ">";
    return *m ? **m : "<closed>";
  }

  base::testing::TempFolder temp_{"orra-logon"};
  std::string path_;
  std::optional<platform::ScopedSystemPathsForTesting> paths_;
  core::ScopedFreshConfigForTesting config_;
  std::unique_ptr<Server> server_;
  std::jthread accept_;
  std::atomic<int> routed_{0};
  std::atomic<int> busy_{0};  // "busy" requests holding their clients until released
  std::atomic<bool> release_{false};
};

TEST_F(ServerTest, AnswersPlainRequestsAndKeepsGoingAfterBadOnes) {
  Start();
  auto c = Dial();
  EXPECT_EQ(*c->Call("check_master_key", {}), Answer("check_master_key", false));
  ASSERT_THAT(c->Write("{not json"), IsOk());
  EXPECT_EQ(Next(*c), kInvalid);
  ASSERT_THAT(c->Write(""), IsOk());  // two delimiters in a row
  EXPECT_EQ(Next(*c), kInvalid);
  EXPECT_EQ(*c->Call("check_login", base::json::Raw{"{}"}), Answer("check_login", false));
}

TEST_F(ServerTest, FramesFollowTheDelimiterNotTheWrites) {
  Start();
  const std::string a = R"({"action":"a"})";
  const std::string b = R"({"action":"b"})";
  auto c = Dial();
  WriteRaw(*c, a + D + b + D);
  EXPECT_EQ(Next(*c), Answer("a", false));
  EXPECT_EQ(Next(*c), Answer("b", false));

  const std::string frame = a + D;
  for (size_t i = 0; i < frame.size(); i += 3) {
    WriteRaw(*c, frame.substr(i, 3));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Next(*c), Answer("a", false));
}

// A raw socket, for closing only the sending side.
TEST_F(ServerTest, LastFrameWithoutDelimiterIsHandled) {
  Start();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string last = R"({"action":"last"})";
  ASSERT_EQ(::write(fd, last.data(), last.size()), ssize_t(last.size()));
  ::shutdown(fd, SHUT_WR);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(fd);
  EXPECT_EQ(got, Answer("last", false) + D);
}

TEST_F(ServerTest, FrameSizeLimit) {
  Start();
  auto request = [](size_t size) {
    const std::string head = R"({"action":"big","data":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  auto c = Dial();
  ASSERT_THAT(c->Write(request(65523)), IsOk());
  EXPECT_EQ(Next(*c), Answer("big", false));
  ASSERT_THAT(c->Write(request(65524)), IsOk());
  EXPECT_EQ(Next(*c), "<closed>");
}

TEST_F(ServerTest, AuthenticationAddsTheEncryptionStage) {
  Start();
  auto c = Dial();
  EXPECT_EQ(*c->Call("auth", base::json::Raw{R"({"ok":false})"}),
            R"({"success":false,"error":{"code":3,"reason":"challenge failed"}})");
  // A failed handshake leaves the connection plain.
  EXPECT_EQ(*c->Call("get_random_key", {}), Answer("get_random_key", false));

  EXPECT_EQ(*c->Call("auth", base::json::Raw{R"({"ok":true,"fill":"a"})"}),
            R"({"success":true,"error":{"code":0,"reason":""}})");
  ASSERT_THAT(c->AddKey(KeyOf('a')), IsOk());
  EXPECT_EQ(*c->Call("get_random_key", {}), Answer("get_random_key", true));

  // A second handshake runs inside the first key and adds the inner layer.
  EXPECT_EQ(*c->Call("auth", base::json::Raw{R"({"ok":true,"fill":"b"})"}),
            R"({"success":true,"error":{"code":0,"reason":""}})");
  ASSERT_THAT(c->AddKey(KeyOf('b')), IsOk());
  EXPECT_EQ(*c->Call("check_login", {}), Answer("check_login", true));
}

TEST_F(ServerTest, BadFramesAfterAuthenticationEndTheConnectionUnanswered) {
  Start();
  const std::string request = R"({"action":"check_master_key"})";
  const std::string sealed = *(*NewEncryptedChannel(KeyOf('a')))->Write(request);
  auto flip = [&](size_t at) {
    std::string f = sealed;
    f[at] ^= 0x80;
    return f;
  };
  struct Case {
    const char* name;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"plain json", request},
      {"empty frame", ""},
      {"tampered nonce", flip(0)},
      {"tampered ciphertext", flip(kNonceSize)},
      {"tampered tag", flip(sealed.size() - 1)},
      {"wrong key", *(*NewEncryptedChannel(KeyOf('z')))->Write(request)},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto c = Dial();
    ASSERT_TRUE(c->Call("auth", base::json::Raw{R"({"ok":true,"fill":"a"})"}));
    WriteRaw(*c, t.frame + D);
    EXPECT_EQ(Next(*c), "<closed>");
  }
  // The untouched frame is answered.
  auto c = Dial();
  ASSERT_TRUE(c->Call("auth", base::json::Raw{R"({"ok":true,"fill":"a"})"}));
  ASSERT_THAT(c->AddKey(KeyOf('a')), IsOk());
  WriteRaw(*c, sealed + D);
  EXPECT_EQ(Next(*c), Answer("check_master_key", true));
}

// At the cap the client that has waited longest for a request gives way to a new one; a client
// in the middle of a request is never cut off, and when every client is busy a new one is
// refused.
TEST_F(ServerTest, TheConnectionCapClosesTheLongestIdleClientNeverABusyOne) {
  Start();
  auto waitBusy = [&](int n) {
    ASSERT_TRUE(base::testing::Eventually([&] { return busy_.load() >= n; }));
    ASSERT_EQ(busy_.load(), n);
  };
  const std::string busy = R"({"action":"busy"})";
  auto first = Dial();
  ASSERT_THAT(first->Write(busy), IsOk());
  waitBusy(1);
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 1; i < kMaxConnections; ++i) idle.push_back(Dial());
  // Answered: it and every client before it are served.
  ASSERT_EQ(*idle.back()->Call("ping", {}), Answer("ping", false));

  auto newcomer = Dial();
  EXPECT_EQ(*newcomer->Call("ping", {}), Answer("ping", false));
  EXPECT_EQ(Next(*idle.front()), "<closed>");
  idle.erase(idle.begin());
  EXPECT_EQ(*idle.front()->Call("ping", {}), Answer("ping", false));

  idle.push_back(std::move(newcomer));
  for (auto& c : idle) ASSERT_THAT(c->Write(busy), IsOk());
  waitBusy(int(kMaxConnections));
  auto refused = Dial();
  EXPECT_EQ(Next(*refused), "<closed>");

  release_ = true;
  EXPECT_EQ(Next(*first), Answer("busy", false));
  EXPECT_EQ(Next(*idle.front()), Answer("busy", false));
}

// A client that stops in the middle of a handshake (a su under SIGSTOP) loses its connection at
// the deadline, so it cannot hold a place for ever; a handshake that ends in time keeps its
// connection, and the server goes on serving.
TEST_F(ServerTest, AHandshakeThatOutrunsItsDeadlineEndsItsConnection) {
  Start(500ms);
  auto stalled = Dial();
  ASSERT_THAT(stalled->Write(R"({"action":"auth","data":{"ok":true,"fill":"a","more":true}})"),
              IsOk());
  EXPECT_EQ(Next(*stalled), "<closed>");

  auto prompt = Dial();
  ASSERT_THAT(prompt->Write(R"({"action":"auth","data":{"ok":true,"fill":"b","more":true}})"),
              IsOk());
  ASSERT_THAT(prompt->Write("step two"), IsOk());
  EXPECT_EQ(Next(*prompt), R"({"success":true,"error":{"code":0,"reason":""}})");
  ASSERT_THAT(prompt->AddKey(KeyOf('b')), IsOk());
  std::this_thread::sleep_for(700ms);  // past the deadline the handshake had
  EXPECT_EQ(*prompt->Call("ping", {}), Answer("ping", true));
}

TEST_F(ServerTest, CloseIsIdempotentAndEndsHandle) {
  Start();
  EXPECT_THAT(server_->Close(), IsOk());
  EXPECT_THAT(server_->Close(), IsOk());
  accept_ = {};  // the accept loop has ended
  EXPECT_TRUE(server_->Handle().failed());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ServerTest, CloseEndsConnectionsThatStayOpen) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c->Call("x", {}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(server_->Close(), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCloseGrace + 5s);  // a hang guard
  EXPECT_EQ(Next(*c), "<closed>");
}

TEST_F(ServerTest, OneLiveServerPerPath) {
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = NewServer(path_, Handlers());
  ASSERT_FALSE(second);
  auto c = Dial();
  EXPECT_TRUE(c->Call("still-first", {}));  // the first keeps its endpoint

  Stop();
  auto third = NewServer(path_, Handlers());
  EXPECT_TRUE(third) << third.error().Text();
}

TEST_F(ServerTest, StaleSocketFileIsReplacedOtherFilesAreNot) {
  // A socket file whose server died: bound, never locked, nobody listening.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  Start();
  auto c = Dial();
  EXPECT_TRUE(c->Call("x", {}));
  Stop();

  ASSERT_THAT(core::WriteFile(path_, "not a socket"), IsOk());
  EXPECT_FALSE(NewServer(path_, Handlers()));
  EXPECT_TRUE(core::IsFileExist(path_));
}

enum class Outcome { kAnswered = 0, kRefused = 1, kNoConnection = 2, kNoUserChange = 3 };

// Connects as `uid` (in a child process when it is not our own) and sends one request.
Outcome AttemptAs(const std::string& path, uid_t uid) {
  auto attempt = [&] {
    auto c = Client::Dial(path, 10s);
    if (!c) return Outcome::kNoConnection;
    return (*c)->Call("check_websocket_connected", {}) ? Outcome::kAnswered : Outcome::kRefused;
  };
  if (uid == ::geteuid()) return attempt();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(static_cast<int>(Outcome::kNoUserChange));
    }
    ::_exit(static_cast<int>(attempt()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? static_cast<Outcome>(WEXITSTATUS(status)) : Outcome::kNoUserChange;
}

TEST_F(ServerTest, OnlyRootAndAllowedUidsAreServed) {
  // Root is always allowed; without root any own uid is "another" one.
  const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid();
  // The socket and its folder are opened to everyone so that only the peer check can refuse.
  auto openToEveryone = [this] {
    ::chmod(temp_.path().c_str(), 0755);
    ::chmod(path_.c_str(), 0666);
  };
  Start();
  openToEveryone();
  EXPECT_EQ(AttemptAs(path_, other), Outcome::kRefused);
  EXPECT_EQ(routed_.load(), 0);
  Stop();

  ASSERT_THAT(core::SetConfig(kConfigPipeAllowedUids, " 12345, x," + std::to_string(other)),
              IsOk());
  EXPECT_EQ(AllowedPeerUids(), (std::set<uid_t>{0, 12345, other}));
  Start();
  openToEveryone();
  EXPECT_EQ(AttemptAs(path_, other), Outcome::kAnswered);
  if (::geteuid() == 0) {
    EXPECT_EQ(AttemptAs(path_, 0), Outcome::kAnswered);
  }
}

// A uid that no account uses, so that granting it access touches nobody real.
uid_t UnusedUid(uid_t from) {
  for (uid_t uid = from;; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
}

TEST_F(ServerTest, AllowedUidsReachTheSocketThroughItsAccessList) {
  const uid_t allowed = UnusedUid(61000);
  const uid_t stranger = UnusedUid(allowed + 1);
  ASSERT_THAT(core::SetConfig(kConfigPipeAllowedUids, std::to_string(allowed)), IsOk());
  Start();

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u) << "others may not open the socket";
  auto acl = platform::GetFileAcl(path_);
  ASSERT_THAT(acl, IsOk());
  auto grant = [&](uid_t uid) -> unsigned {
    for (const platform::AclEntry& e : *acl) {
      if (e.tag == platform::AclTag::kUser && e.name == std::to_string(uid)) return e.permissions;
    }
    return 0;
  };
  EXPECT_EQ(grant(allowed), platform::kAclRead | platform::kAclWrite);
  EXPECT_EQ(grant(stranger), 0u);

  if (::geteuid() != 0) {
    ORRA_SKIP_OUTSIDE_CI("connecting as another uid needs root (setuid in a child)");
  }
  // Only the folder is opened (search only); the socket keeps its own access.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0711), 0);
  EXPECT_EQ(AttemptAs(path_, allowed), Outcome::kAnswered);
  EXPECT_EQ(AttemptAs(path_, stranger), Outcome::kNoConnection);
}

// A real listener whose Accept can be made to fail first with the given errno values; it also
// notes the code of every failure that the real one returns.
// What a ScriptedListener was told to fail with and what it saw. A plain struct, not the
// listener: a sanitizer's type check on a call into a polymorphic object needs a free
// descriptor, which the exhaustion test has none of.
struct AcceptScript {
  std::mutex mu;
  std::deque<int> failures;
  std::vector<int> seen;
  int calls = 0;

  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool Saw(int code) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), code) != seen.end();
  }
};

class ScriptedListener final : public platform::LocalListener {
 public:
  ScriptedListener(std::unique_ptr<platform::LocalListener> real, AcceptScript& script)
      : real_(std::move(real)), script_(script) {}

  base::Result<std::unique_ptr<platform::LocalConnection>> Accept(std::stop_token stop) override {
    {
      std::lock_guard lock(script_.mu);
      ++script_.calls;
      if (!script_.failures.empty()) {
        const int code = script_.failures.front();
        script_.failures.pop_front();
        return base::Fail(base::ErrnoError("accept", code));
      }
    }
    auto connection = real_->Accept(stop);
    if (!connection && connection.error().Code()) {
      std::lock_guard lock(script_.mu);
      script_.seen.push_back(*connection.error().Code());
    }
    return connection;
  }
  base::Error Close() override { return real_->Close(); }

 private:
  const std::unique_ptr<platform::LocalListener> real_;
  AcceptScript& script_;
};

class ServerAcceptTest : public ServerTest {
 protected:
  // Serves through a ScriptedListener; the accept loop runs until Handle returns an error,
  // which is kept in handle_error_.
  AcceptScript* StartScripted(std::vector<int> failures) {
    auto real = platform::ListenLocal(path_);
    EXPECT_THAT(real, IsOk());
    if (!real) return nullptr;
    auto script = std::make_unique<AcceptScript>();
    script->failures.assign(failures.begin(), failures.end());
    AcceptScript* raw = script.get();
    scripts_.push_back(std::move(script));
    auto scripted = std::make_unique<ScriptedListener>(std::move(*real), *raw);
    server_ =
        std::make_unique<Server>(std::move(scripted), Handlers(), std::set<uid_t>{0, ::geteuid()});
    accept_ = std::jthread([this, s = server_.get()] {
      base::Error err;
      while ((err = s->Handle()).ok()) {
      }
      std::lock_guard lock(handle_mu_);
      handle_error_ = err;
    });
    return raw;
  }

  base::Error HandleError() {
    std::lock_guard lock(handle_mu_);
    return handle_error_;
  }

  std::mutex handle_mu_;
  base::Error handle_error_;
  std::vector<std::unique_ptr<AcceptScript>> scripts_;  // outlive the server, which TearDown stops
};

TEST_F(ServerAcceptTest, ShortagesOnAcceptAreWaitedOutOtherFailuresEndHandle) {
  struct Case {
    int code;
    bool waitedOut;
  };
  const std::vector<Case> cases = {
      {EMFILE, true},  {ENFILE, true},  {ENOMEM, true},
      {ENOBUFS, true}, {EINVAL, false}, {EBADF, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::strerror(t.code));
    AcceptScript* listener = StartScripted({t.code, t.code});
    ASSERT_NE(listener, nullptr);
    if (t.waitedOut) {
      auto c = Client::Dial(path_, 5s);
      ASSERT_THAT(c, IsOk());
      EXPECT_THAT((*c)->Call("after", {}), IsOk());
      EXPECT_GE(listener->Calls(), 3);  // two failures, then the client
    } else {
      accept_ = {};  // Handle has returned
      EXPECT_EQ(HandleError().Code(), t.code);
      EXPECT_EQ(listener->Calls(), 1);
    }
    Stop();
  }
}

TEST_F(ServerAcceptTest, CloseEndsTheWaitOfAShortage) {
  AcceptScript* listener = StartScripted(std::vector<int>(1000, EMFILE));
  ASSERT_NE(listener, nullptr);
  // Waiting it out.
  ASSERT_TRUE(base::testing::Eventually([&] { return listener->Calls() >= 2; }));
  EXPECT_THAT(server_->Close(), IsOk());
  accept_ = {};  // a hang here is the fault
  EXPECT_TRUE(HandleError().failed());
}

// Lowers the open-file limit and fills every descriptor below it; undone on destruction.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest) + 8;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) held_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~DescriptorExhaustion() { Release(); }
  bool full() const { return full_; }
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool full_ = false;
};

TEST_F(ServerAcceptTest, AcceptsAgainOnceDescriptorsAreFree) {
  AcceptScript* listener = StartScripted({});
  ASSERT_NE(listener, nullptr);
  // The client's socket exists before the table fills; connecting needs no new descriptor,
  // accepting it does.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  {
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.full());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(base::testing::Eventually([&] { return listener->Saw(EMFILE); }));
  }
  const std::string request = R"({"action":"after"})" + D;
  ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[512];
  for (ssize_t n; got.find(D) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) {
    got.append(buf, size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(got, Answer("after", false) + D);
}

}  // namespace
}  // namespace orra::logon
