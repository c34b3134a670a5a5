// pam_orra.so loaded by a real PAM application (pamtester) under pam_wrapper, with a service
// file in the test's folder: the machine's PAM configuration is never read or changed. The tests
// load the test copy of the module, which also trusts an agent of the test's own uid, and point
// it at the fixture's agent with socket=, as an administrator would in /etc/pam.d.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/skip_outside_ci.h"
#include "harness.h"
#include "vault/file_protection.h"

#if defined(ORRA_PAM_MODULE_PATH) && defined(ORRA_PAM_TEST_MODULE_PATH)

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "orra-test";
// What pamtester prints for each PAM result (pam_strerror in the C locale).
constexpr const char* kAuthInfoUnavailable =
    "Authentication service cannot retrieve authentication info";
constexpr const char* kUserUnknown = "User not known to the underlying authentication module";

struct PamRun {
  int status = -1;
  std::string output;
  std::chrono::milliseconds took{};
};

class PamTest : public ::testing::Test {
 protected:
  void StartAgent() {
    ASSERT_EQ(f_.Provision(), 0);
    f_.StartAgent();
    ASSERT_EQ(f_.WaitForStartupEnded(10s), "start-up done");
  }
  void TearDown() override {
    if (f_.AgentRunning()) f_.StopAgent();
  }

  // The fixture's agent, named in the module's arguments.
  std::string AgentSocket() const { return "socket=" + f_.programdata() + "/agent.sock"; }

  // Runs `operations` for `user` through `module` with `options` (by default the test copy
  // pointed at the fixture's agent); the password is typed at PAM's prompt. The environment is
  // the fixture's, which names the agent's socket and data folder too: the module must not
  // read it.
  PamRun Pam(const std::string& user, const std::string& password, std::string options = {},
             const std::vector<std::string>& operations = {"authenticate"},
             const std::string& module = ORRA_PAM_TEST_MODULE_PATH) {
    if (options.empty()) options = "timeout=5 " + AgentSocket();
    const std::string services = f_.programdata() + "/pam.d";
    std::filesystem::create_directories(services);
    std::ofstream(services + "/" + kService)
        << "auth required " << module << " " << options << "\naccount required " << module << "\n";
    std::vector<std::string> args = run_as_;
    args.insert(args.end(), {"/usr/bin/pamtester", "-v", kService, user});
    args.insert(args.end(), operations.begin(), operations.end());
    const std::string program = args.front();
    args.erase(args.begin());
    PamRun run;
    const auto start = std::chrono::steady_clock::now();
    run.status = f_.RunProgram(program, args,
                               {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1",
                                "PAM_WRAPPER_SERVICE_DIR=" + services, "LC_ALL=C"},
                               password + "\n", &run.output);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return run;
  }

  AgentFixture f_;
  // A command that runs pamtester as another user (empty: as this process).
  std::vector<std::string> run_as_;
};

// Offline and without stored records, the agent cannot decide: another module may (pam_unix
// stacked after). The reserved names are refused as unknown users without asking anyone.
TEST_F(PamTest, AnOfflineAgentWithoutRecordsLetsTheNextModuleDecide) {
  StartAgent();
  PamRun alice = Pam("alice", "secret-pw");
  EXPECT_EQ(alice.status, 1) << alice.output;
  EXPECT_NE(alice.output.find(kAuthInfoUnavailable), std::string::npos) << alice.output;

  PamRun guest = Pam("GUEST", "secret-pw");
  EXPECT_EQ(guest.status, 1) << guest.output;
  EXPECT_NE(guest.output.find(kUserUnknown), std::string::npos) << guest.output;
}

TEST_F(PamTest, AStoppedAgentIsUnavailableWithinTheTimeout) {
  ASSERT_EQ(f_.Provision(), 0);
  PamRun run = Pam("alice", "secret-pw", "timeout=2 " + AgentSocket());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(kAuthInfoUnavailable), std::string::npos) << run.output;
  EXPECT_LT(run.took, 2s);
}

// A would-be agent listening where the caller's environment points (ORRA_PIPE_PATH, and a
// PROGRAMDATA folder it owns), as the invoker of su or sudo could arrange: neither the installed
// module nor the test copy dials it, so it never sees a request for anyone. The module looks
// where its arguments or its build say, and nobody listens there.
TEST_F(PamTest, TheCallersEnvironmentNeverChoosesTheAgent) {
  ASSERT_EQ(f_.Provision(), 0);
  const std::string path = f_.programdata() + "/agent.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const std::string nowhere = "socket=" + f_.programdata() + "/nobody-listens.sock";

  for (const std::string module : {ORRA_PAM_MODULE_PATH, ORRA_PAM_TEST_MODULE_PATH}) {
    for (const std::string& options : {std::string("timeout=2"), "timeout=2 " + nowhere}) {
      SCOPED_TRACE(module + " " + options);
      PamRun root = Pam("root", "attacker-chosen", options, {"authenticate"}, module);
      EXPECT_EQ(root.status, 1) << root.output;
      PamRun alice = Pam("alice", "attacker-chosen", options, {"authenticate"}, module);
      EXPECT_EQ(alice.status, 1) << alice.output;
      EXPECT_NE(alice.output.find(kAuthInfoUnavailable), std::string::npos) << alice.output;
    }
  }
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN) << "the would-be agent was dialled";
  ::close(listener);
}

// The agent online against the simulator with directory users: the module's answers for each
// kind of user, the stored records offline, the events at the cloud, and no secret in any log.
class PamOnlineTest : public PamTest {
 protected:
  static constexpr const char* kPassword = "Correct-Horse-42";

  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    sim_.TrustFromThisProcess();
    ASSERT_EQ(sim_.Provision({"--status", "init"}), 0);
    f_.Write("test_backoff_unit_ms", "100");
    f_.Write("test_answer_wait_ms", "1000");
    f_.Write("test_upload_pause_ms", "100");
    // The simulated machine has the system accounts every machine has.
    for (const char* system : {"root", "daemon"}) {
      ASSERT_EQ(f_.RunTool("orra-accounts", {"add-system", system}), 0);
    }
    ASSERT_EQ(sim_.AddUser("alice", "u-alice", {"--password", kPassword}), 0);
    ASSERT_EQ(sim_.AddUser("dora", "u-dora", {"--password", kPassword, "--status", "Disabled"}), 0);
    f_.StartAgent(AgentEnvironment());
    ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 20s)) << f_.Read("log/service.log");
    ASSERT_TRUE(f_.WaitForLog("Verifier db ready", 10s));
  }

  // The sentences of the activity events the simulator received.
  std::string UploadedEvents() const {
    std::string events;
    for (const std::string& line : sim_.Journal()) {
      if (line.find("\"log\"") != std::string::npos) events += line + "\n";
    }
    return events;
  }

  // What the agent's environment adds to the fixture's.
  virtual std::vector<std::string> AgentEnvironment() { return {}; }

  CloudSimulator sim_{f_};
};

TEST_F(PamOnlineTest, EachKindOfUserGetsTheResultAdministratorsExpect) {
  PamRun alice = Pam("alice", kPassword);
  EXPECT_EQ(alice.status, 0) << alice.output;
  EXPECT_NE(alice.output.find("successfully authenticated"), std::string::npos) << alice.output;

  PamRun wrong = Pam("alice", "not-the-password");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.output.find("Authentication failure"), std::string::npos) << wrong.output;

  PamRun nobody = Pam("nobody", kPassword);
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.output.find(kUserUnknown), std::string::npos) << nobody.output;

  PamRun dora = Pam("dora", kPassword);
  EXPECT_EQ(dora.status, 1);
  EXPECT_NE(dora.output.find("Authentication failure"), std::string::npos) << dora.output;
  EXPECT_NE(dora.output.find("disabled in the directory"), std::string::npos) << dora.output;

  // Every attempt reaches the cloud as an event naming the user and the machine.
  EXPECT_TRUE(Eventually([&] {
    const std::string events = UploadedEvents();
    return events.find("alice has signed in to") != std::string::npos &&
           events.find("alice has failed to sign in to") != std::string::npos &&
           events.find("dora has failed to sign in to") != std::string::npos;
  })) << UploadedEvents();

  // Neither the password nor anything of it reaches the agent's log or the module's.
  const std::string logs = f_.Read("log/service.log") + alice.output + wrong.output + dora.output;
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
  EXPECT_EQ(logs.find("not-the-password"), std::string::npos);
}

// Directory users named like system accounts, with a password the directory accepts: the
// module leaves them to the other modules before it asks anything, and the agent refuses them as
// unknown users itself, whatever client asks.
TEST_F(PamOnlineTest, DirectoryUsersNamedLikeSystemAccountsNeverSignIn) {
  ASSERT_EQ(sim_.AddUser("root", "u-root", {"--password", kPassword}), 0);
  ASSERT_EQ(sim_.AddUser("daemon", "u-daemon", {"--password", kPassword}), 0);
  for (const std::string user : {"root", "daemon"}) {
    SCOPED_TRACE(user);
    const std::string logBefore = f_.Read("log/service.log");
    PamRun run = Pam(user, kPassword);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(kUserUnknown), std::string::npos) << run.output;
    EXPECT_EQ(f_.Read("log/service.log").substr(logBefore.size()).find("srp: sync data"),
              std::string::npos)
        << "the module dialled the agent";

    f_.Write("password", std::string(kPassword) + "\n");
    std::string output;
    EXPECT_EQ(f_.RunTool("orra-logon",
                         {"--timeout", "20", "--password-file", f_.File("password"), "login", user},
                         &output),
              3)
        << output;
    EXPECT_EQ(output, "login refused step=1 code=5 reason=\"request server failed\"\n");
  }
}

// A screen locker runs PAM as the person whose screen it locks. The agent serves such a program
// the handshake for that person's own local account only, a few times a minute, and takes no
// report from it; a uid without a local account is not served at all.
class PamAsTheUserTest : public PamOnlineTest {
 protected:
  static constexpr uid_t kCarol = 4321;
  static constexpr uid_t kStranger = 4322;  // no account anywhere

  // The agent learns whose uid a client runs as from the name service: a throw-away one, which
  // also knows the service account the agent gives its verifier database to.
  std::vector<std::string> AgentEnvironment() override {
    const std::string passwd = f_.programdata() + "/passwd";
    const std::string group = f_.programdata() + "/group";
    const struct passwd* service = ::getpwnam(std::string(vault::kServiceAccount).c_str());
    EXPECT_NE(service, nullptr) << "./run setup makes the service account";
    std::ofstream users(passwd);
    users << "root:x:0:0:root:/root:/bin/sh\ncarol:x:" << kCarol << ":" << kCarol
          << ":Carol:/nonexistent:/bin/sh\n";
    std::ofstream groups(group);
    groups << "root:x:0:\ncarol:x:" << kCarol << ":\n";
    if (service != nullptr) {
      users << service->pw_name << ":x:" << service->pw_uid << ":" << service->pw_gid
            << "::/nonexistent:/usr/sbin/nologin\n";
      groups << service->pw_name << ":x:" << service->pw_gid << ":\n";
    }
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + passwd,
            "NSS_WRAPPER_GROUP=" + group};
  }

  static std::vector<std::string> As(uid_t uid) {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
            "--clear-groups"};
  }
};

TEST_F(PamAsTheUserTest, ItSignsInItsOwnAccountOnlyAndABoundedNumberOfTimes) {
  if (::geteuid() != 0) ORRA_SKIP_OUTSIDE_CI("running PAM as another uid needs root");
  ASSERT_EQ(sim_.AddUser("carol", "u-carol", {"--password", kPassword}), 0);
  // A machine with its built-in groups, so that carol can have a local account.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"init"}, {"add-system", "root"}, {"add-system", "daemon"}, {"add", "carol"}}) {
    ASSERT_EQ(f_.RunTool("orra-accounts", step), 0) << step.front();
  }
  // The socket's folder is opened for search; the socket itself is open to every local user.
  ASSERT_EQ(::chmod(f_.programdata().c_str(), 0711), 0);

  run_as_ = As(kCarol);
  PamRun carol = Pam("carol", kPassword);
  EXPECT_EQ(carol.status, 0) << carol.output;
  EXPECT_NE(carol.output.find("successfully authenticated"), std::string::npos) << carol.output;
  PamRun wrong = Pam("carol", "not-the-password");
  EXPECT_NE(wrong.output.find("Authentication failure"), std::string::npos) << wrong.output;
  PamRun alice = Pam("alice", kPassword);
  EXPECT_NE(alice.output.find(kUserUnknown), std::string::npos) << alice.output;
  // Two handshakes ran (another name is refused before it counts); three more may, then none.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(Pam("carol", kPassword).status, 0) << i;
  PamRun bounded = Pam("carol", kPassword);
  EXPECT_NE(bounded.output.find(kAuthInfoUnavailable), std::string::npos) << bounded.output;
  EXPECT_TRUE(f_.WaitForLog("more than 5 sign-ins in 60 s", 5s));

  run_as_ = As(kStranger);
  PamRun stranger = Pam("carol", kPassword);
  EXPECT_NE(stranger.output.find(kAuthInfoUnavailable), std::string::npos) << stranger.output;
  EXPECT_TRUE(f_.WaitForLog("ipc client refused (uid 4322)", 5s));

  // Root's sign-in of alice is reported; nothing of carol's through the restricted way is.
  run_as_.clear();
  ASSERT_EQ(Pam("alice", kPassword).status, 0);
  ASSERT_TRUE(Eventually([&] {
    return UploadedEvents().find("alice has signed in to") != std::string::npos;
  })) << UploadedEvents();
  EXPECT_EQ(UploadedEvents().find("carol has"), std::string::npos) << UploadedEvents();
}

TEST_F(PamOnlineTest, OfflineTheStoredRecordsSignPeopleIn) {
  ASSERT_EQ(Pam("alice", kPassword).status, 0);  // the agent stores alice's record
  ASSERT_EQ(f_.RunTool("orra-logon", {"call", "set_connected", R"({"connected":false})"}), 0);
  PamRun offline = Pam("alice", kPassword);
  EXPECT_EQ(offline.status, 0) << offline.output;
  EXPECT_TRUE(f_.WaitForLog("fallback to get db user data", 5s));
}

}  // namespace
}  // namespace orra::e2e

#endif
