// A directory user who has never been on the machine: looked up through libnss_orra.so.2 before
// the first sign-in, signed in by pam_orra.so in a real PAM program (pamtester under pam_wrapper
// and nss_wrapper), and from then on a real local account, made by shadow-utils in the test's
// own /etc. The machine's accounts, /etc, PAM and NSS configuration are never read or changed:
// the wrappers and the agent's `linux:<dir>` backend point at the test's folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/skip_outside_ci.h"
#include "harness.h"
#include "support/loopback.h"

#if defined(ORRA_PAM_TEST_MODULE_PATH) && defined(ORRA_NSS_TESTING_MODULE_PATH)

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kService = "orra-first";
constexpr const char* kZoe = "zoe:x:50042:50042:Zoe Z:/home/zoe:/bin/bash\n";

class FirstSigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    sim_.TrustFromThisProcess();
    ASSERT_EQ(sim_.Provision({"--status", "init"}), 0);
    root_ = f_.folder() + "/root";
    for (const char* folder : {"/etc/skel", "/home", "/run"})
      fs::create_directories(root_ + folder);
    write("/etc/passwd",
          "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n");
    write("/etc/shadow", "root:*:20000:0:99999:7:::\ndaemon:*:20000:0:99999:7:::\n");
    write("/etc/group", "root:x:0:\ndaemon:x:1:\nsudo:x:27:\nusers:x:100:\n");
    write("/etc/gshadow", "root:*::\ndaemon:*::\nsudo:*::\nusers:*::\n");
    write("/etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n");
    write("/etc/skel/.profile", "# from the skeleton\n");
    snapshot_ = f_.programdata() + "/directory-users";
    nss_module_ = f_.programdata() + "/libnss_orra.so.2";
    fs::copy_file(ORRA_NSS_TESTING_MODULE_PATH, nss_module_);
    setenv("ORRA_NSS_SNAPSHOT", snapshot_.c_str(), 1);
    f_.Write("account_backend", "linux:" + root_);
    f_.Write("directory_signin", "1");
    f_.Write("directory_uid_min", "50000");
    f_.Write("directory_uid_max", "50099");
    f_.Write("test_backoff_unit_ms", "100");
    f_.Write("test_answer_wait_ms", "1000");
    const std::vector<std::string> pw = {"--password", "pw"};
    ASSERT_EQ(sim_.AddUser("zoe", "u-zoe",
                           {"--password", "pw", "--display-name", "Zoe Z", "--uid", "50042",
                            "--gid", "50042"}),
              0);
    ASSERT_EQ(sim_.AddUser("yan", "u-yan", pw), 0);
    ASSERT_EQ(sim_.AddUser("dora", "u-dora", {"--password", "pw", "--status", "Disabled"}), 0);
    ASSERT_EQ(sim_.AddUser("daemon", "u-daemon", pw), 0);
  }
  void TearDown() override {
    unsetenv("ORRA_NSS_SNAPSHOT");
    if (f_.AgentRunning()) f_.StopAgent();
  }

  void write(const std::string& path, const std::string& text) {
    std::ofstream(root_ + path) << text;
  }
  std::string read(const std::string& path) const { return ReadText(root_ + path); }

  // The directory assigns the users to the device; the agent asks for them and keeps the ones
  // that may sign in but have no account here.
  void StartAndAssign() {
    f_.StartAgent();
    ASSERT_TRUE(f_.WaitForLog("Websocket connected (approved)", 20s)) << f_.Read("log/service.log");
    ASSERT_TRUE(f_.WaitForLog("Verifier db ready", 10s));
    ASSERT_EQ(sim_.Run({"push", "--channel", "licenseChanged", "--data",
                        R"({"assigned_list":["u-zoe","u-yan","u-dora","u-daemon"]})"}),
              0);
    ASSERT_TRUE(Eventually([&] { return ReadText(snapshot_).find("yan:") != std::string::npos; }))
        << f_.Read("log/service.log");
  }

  // The wrappers' view: the test's /etc copy for `files`, then the test build of the module;
  // PAM's service folder too for a PAM program.
  std::vector<std::string> wrappers(bool pam = false) const {
    std::vector<std::string> env = {
        "LD_PRELOAD=" + std::string(pam ? "libpam_wrapper.so " : "") + "libnss_wrapper.so",
        "NSS_WRAPPER_PASSWD=" + root_ + "/etc/passwd",
        "NSS_WRAPPER_GROUP=" + root_ + "/etc/group",
        "NSS_WRAPPER_MODULE_SO_PATH=" + nss_module_,
        "NSS_WRAPPER_MODULE_FN_PREFIX=orra",
        "LC_ALL=C"};
    if (pam) {
      env.push_back("PAM_WRAPPER=1");
      env.push_back("PAM_WRAPPER_SERVICE_DIR=" + f_.programdata() + "/pam.d");
    }
    return env;
  }
  std::string getent(const std::string& database, const std::string& key) const {
    std::string out;
    f_.RunProgram("/usr/bin/getent", {database, key}, wrappers(), "", &out);
    return out;
  }
  // pamtester authenticate for `user`, the password typed at the prompt; exit 0 on success.
  int pam(const std::string& user, const std::string& password, std::string* output = nullptr) {
    fs::create_directories(f_.programdata() + "/pam.d");
    std::ofstream(f_.programdata() + "/pam.d/" + kService)
        << "auth required " << ORRA_PAM_TEST_MODULE_PATH
        << " timeout=10 socket=" << f_.programdata() << "/agent.sock\n";
    return f_.RunProgram("/usr/bin/pamtester", {"-v", kService, user, "authenticate"},
                         wrappers(true), password + "\n", output);
  }

  AgentFixture f_;
  CloudSimulator sim_{f_};
  std::string root_, snapshot_;
  // A copy of the module's test build: it reads the snapshot that lies beside it.
  std::string nss_module_;
};

TEST_F(FirstSigninTest, ADirectoryUserNeverHereSignsInAndGetsARealAccount) {
  ASSERT_NO_FATAL_FAILURE(StartAndAssign());
  EXPECT_EQ(getent("passwd", "zoe"), kZoe) << "from the snapshot, before any sign-in";
  EXPECT_EQ(getent("group", "50042"), "zoe:x:50042:\n");
  EXPECT_EQ(read("/etc/passwd").find("zoe:"), std::string::npos);

  std::string output;
  EXPECT_EQ(pam("zoe", "pw", &output), 0) << output << f_.Read("log/service.log");
  EXPECT_NE(read("/etc/passwd").find(kZoe), std::string::npos) << "made by useradd";
  EXPECT_NE(read("/etc/shadow").find("zoe:!"), std::string::npos) << "a locked local password";
  EXPECT_NE(read("/etc/group").find("zoe:x:50042:"), std::string::npos);
  struct stat home {};
  ASSERT_EQ(stat((root_ + "/home/zoe").c_str(), &home), 0);
  EXPECT_EQ(home.st_uid, 50042u);
  EXPECT_TRUE(fs::exists(root_ + "/home/zoe/.profile")) << "from the skeleton";
  EXPECT_TRUE(Eventually([&] { return ReadText(snapshot_).find("zoe:") == std::string::npos; }))
      << "the user left the snapshot";
  EXPECT_EQ(getent("passwd", "zoe"), kZoe) << "now from the /etc copy";
  EXPECT_TRUE(f_.WaitForLog("created the account of zoe", 5s));

  EXPECT_EQ(pam("zoe", "pw", &output), 0) << output;
  const std::string passwd = "\n" + read("/etc/passwd");
  EXPECT_EQ(passwd.find("\nzoe:"), passwd.rfind("\nzoe:"))
      << "the second sign-in makes nothing new";
}

TEST_F(FirstSigninTest, RefusedSignInsMakeNoAccount) {
  ASSERT_NO_FATAL_FAILURE(StartAndAssign());
  const std::string snapshot = ReadText(snapshot_);
  EXPECT_EQ(snapshot.find("dora:"), std::string::npos) << "disabled in the directory";
  EXPECT_EQ(snapshot.find("daemon:"), std::string::npos) << "the name of a system account";
  const std::string passwd = read("/etc/passwd");
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"yan", "wrong"}, {"nobody-known", "pw"}, {"dora", "pw"}, {"daemon", "pw"}};
  for (const Case& c : cases) {
    std::string output;
    EXPECT_NE(pam(c.user, c.password, &output), 0) << c.user << ": " << output;
  }
  EXPECT_EQ(read("/etc/passwd"), passwd);
  EXPECT_FALSE(fs::exists(root_ + "/home/yan"));
}

TEST_F(FirstSigninTest, WithTheAgentStoppedLookupsStillAnswerAndSignInFailsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartAndAssign());
  f_.StopAgent();
  EXPECT_EQ(getent("passwd", "yan").rfind("yan:x:", 0), 0u) << "from the snapshot";
  std::string output;
  EXPECT_NE(pam("yan", "pw", &output), 0);
  EXPECT_NE(output.find("Authentication service cannot retrieve authentication info"),
            std::string::npos)
      << output;
  EXPECT_EQ(read("/etc/passwd").find("yan:"), std::string::npos);
}

// The same story through a real sshd on a loopback port: its configuration, host key and PAM
// service in the test's folder, the wrappers pointing it at the /etc copy and the test build of
// the module. A directory user who has never been here logs in with a password and gets a shell
// under the directory's uid; the refused kinds of user get none.
class SshSigninTest : public FirstSigninTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ORRA_SKIP_OUTSIDE_CI("sshd runs as root only");
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/sshpass", "/usr/bin/ssh-keygen"}) {
      if (!fs::exists(tool)) ORRA_SKIP_OUTSIDE_CI(std::string(tool) + " is not installed");
    }
    ASSERT_NO_FATAL_FAILURE(FirstSigninTest::SetUp());
    // sshd's unprivileged half runs as its own user in its own empty folder, both fixed when
    // sshd was built: the user goes into the /etc copy; the folder is made as its service would.
    write("/etc/passwd", read("/etc/passwd") + "sshd:x:101:65534::/run/sshd:/usr/sbin/nologin\n");
    fs::create_directories("/run/sshd");
    dir_ = f_.programdata() + "/sshd";
    fs::create_directories(dir_);
    ASSERT_EQ(f_.RunProgram("/usr/bin/ssh-keygen",
                            {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"}, {}, ""),
              0);
    port_ = support::UnusedLoopbackPort();
    std::ofstream(dir_ + "/sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_ << "/host_key\n"
        << "PidFile none\nUsePAM yes\nKbdInteractiveAuthentication yes\n"
        << "PasswordAuthentication yes\nPubkeyAuthentication no\nAuthorizedKeysFile none\n"
        << "PermitRootLogin no\nUseDNS no\nLogLevel VERBOSE\n";
    fs::create_directories(f_.programdata() + "/pam.d");
    std::ofstream(f_.programdata() + "/pam.d/sshd")
        << "auth required " << ORRA_PAM_TEST_MODULE_PATH
        << " timeout=10 socket=" << f_.programdata()
        << "/agent.sock\n"
        // Credentials come from the modules after it, as in Debian's common-auth.
        << "auth required pam_permit.so\n"
        << "account required pam_permit.so\nsession required pam_permit.so\n"
        << "password required pam_deny.so\n";
  }
  void TearDown() override {
    if (sshd_ > 0) support::Stop(sshd_);
    FirstSigninTest::TearDown();
  }

  void StartSshd() {
    sshd_ =
        support::Spawn("/usr/sbin/sshd", {"-D", "-e", "-f", dir_ + "/sshd_config"},
                       support::EnvironmentWith(wrappers(true)), {.output = dir_ + "/sshd.log"});
    ASSERT_TRUE(Eventually([&] { return support::LoopbackPortAccepts(port_); }, 10s))
        << ReadText(dir_ + "/sshd.log");
  }

  // `command` run over ssh as `user` with `password`; its exit status, its output in `output`.
  int Ssh(const std::string& user, const std::string& password, const std::string& command,
          std::string* output) {
    return f_.RunProgram("/usr/bin/sshpass",
                         {"-e", "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                          "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "-o",
                          "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR", "-p",
                          std::to_string(port_), user + "@127.0.0.1", command},
                         {"SSHPASS=" + password}, "", output);
  }

  std::string dir_;
  int port_ = 0;
  pid_t sshd_ = -1;
};

TEST_F(SshSigninTest, ADirectoryUserNeverHereLogsInOverSshAndGetsTheDirectorysUid) {
  ASSERT_NO_FATAL_FAILURE(StartAndAssign());
  ASSERT_NO_FATAL_FAILURE(StartSshd());
  std::string output;
  EXPECT_EQ(Ssh("zoe", "pw", "id -u; id -g", &output), 0)
      << output << ReadText(dir_ + "/sshd.log") << f_.Read("log/service.log");
  // The home was made under the test's root, not at /home/zoe, which sshd says first.
  EXPECT_TRUE(output.ends_with("\n50042\n50042\n")) << output;
  EXPECT_NE(read("/etc/passwd").find(kZoe), std::string::npos) << "made at the first sign-in";
  EXPECT_TRUE(fs::is_directory(root_ + "/home/zoe"));

  EXPECT_EQ(Ssh("zoe", "pw", "id -u", &output), 0) << output;
  const std::string passwd = "\n" + read("/etc/passwd");
  EXPECT_EQ(passwd.find("\nzoe:"), passwd.rfind("\nzoe:")) << "the second login makes nothing";

  // A wrong password, a user the directory does not know, a disabled one and one named like a
  // system account: no shell, and no account made.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"yan", "wrong"}, {"nobody-known", "pw"}, {"dora", "pw"}, {"daemon", "pw"}}) {
    EXPECT_NE(Ssh(user, password, "id -u", &output), 0) << user << ": " << output;
  }
  EXPECT_EQ(read("/etc/passwd").find("yan:"), std::string::npos);
}

}  // namespace
}  // namespace orra::e2e

#endif
