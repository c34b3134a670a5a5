// Sign-ins through pam_orra.so in this process (a service file in a throw-away folder) against
// the running agent online with 10,000 other directory users stored, each beside the same sign-in
// made directly with the logon client in the same run (the logon-auth-online figure):
//   pam-auth   one pam_authenticate on an open PAM handle: the module's sign-in and its two
//              reports to the agent (add_activity, check_login)
//   pam-login  pam_start, pam_authenticate, pam_end: what a login program does, loading and
//              unloading the module each time
//   first-signin  the same for a directory user never on the machine (directory sign-in on,
//              accounts made by the real shadow-utils in a throw-away /etc), beside pam-login of
//              a user who has an account: the difference is what making the account costs

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_folder.h"
#include "bench_common.h"
#include "online_agent.h"

namespace {

using namespace orra;

constexpr char kService[] = "orra-bench";
// Alternating turns of sign-ins with their floor, the median kept.
constexpr int kTurns = 15;
constexpr int kRounds = 40;
// Each first sign-in makes an account with useradd: fewer of them.
constexpr int kFirstTurns = 5;
constexpr int kFirstRounds = 4;

// Answers PAM's password prompt with the bench user's password.
int Converse(int count, const pam_message** messages, pam_response** responses, void*) {
  auto* answers = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      answers[i].resp = strndup(bench::kBenchPassword.data(), bench::kBenchPassword.size());
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

const pam_conv kConversation{Converse, nullptr};

pam_handle_t* Start(const std::string& services,
                    const std::string& user = std::string(bench::kBenchUser)) {
  pam_handle_t* handle = nullptr;
  if (pam_start_confdir(kService, user.c_str(), &kConversation, services.c_str(), &handle) !=
      PAM_SUCCESS) {
    bench::Fail("pam_start_confdir failed");
  }
  return handle;
}

void Authenticate(pam_handle_t* handle) {
  const int rc = pam_authenticate(handle, PAM_SILENT);
  if (rc != PAM_SUCCESS) bench::Fail(std::string("pam_authenticate: ") + pam_strerror(handle, rc));
}

// A PAM service file for the module, talking to `device`'s agent.
std::string WriteService(const std::string& dir, const bench::ConnectedDevice& device) {
  const std::string services = dir + "/pam.d";
  std::filesystem::create_directories(services);
  std::ofstream(services + "/" + kService)
      << "auth required " << ORRA_PAM_MODULE_PATH << " socket=" << device.pipe() << " timeout=30\n";
  return services;
}

// pam_start, pam_authenticate and pam_end of `user`.
void Login(const std::string& services, const std::string& user) {
  pam_handle_t* h = Start(services, user);
  Authenticate(h);
  pam_end(h, PAM_SUCCESS);
}

// The device's accounts: the shadow-utils files of a throw-away /etc, the bench user's account
// among them; directory sign-in on.
void UseLinuxAccountsWithDirectorySignin(const bench::ConnectedDevice& device,
                                         const std::string& root) {
  for (const char* folder : {"/etc/skel", "/home/bench", "/run"}) {
    std::filesystem::create_directories(root + folder);
  }
  const std::pair<const char*, const char*> files[] = {
      {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nbench:x:1001:1001::/home/bench:/bin/sh\n"},
      {"/etc/shadow", "root:*:20000:0:99999:7:::\nbench:!:20000:0:99999:7:::\n"},
      {"/etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:bench\nbench:x:1001:\n"},
      {"/etc/gshadow", "root:*::\nsudo:*::\nusers:*::bench\nbench:!::\n"},
      {"/etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n"}};
  for (const auto& [path, text] : files) std::ofstream(root + path) << text;
  const std::pair<const char*, std::string> settings[] = {{"account_backend", "linux:" + root},
                                                          {"directory_signin", "1"},
                                                          {"directory_uid_min", "50000"},
                                                          {"directory_uid_max", "59999"}};
  for (const auto& [key, value] : settings) std::ofstream(device.folder() + "/" + key) << value;
}

}  // namespace

int main() {
  const orra::base::testing::TempFolder folder("bench-pam");
  const std::string& dir = folder.path();
  {
    const bench::ConnectedDevice device(dir);
    device.AddBenchUser();
    device.AddDirectoryUsers(bench::kStoredDirectoryUsers);
    const bench::RunningAgent agent(device);
    device.WaitForStoredUsers(bench::kStoredDirectoryUsers + 1);
    // The simulator reads its whole state file at each request: back to the bench user alone.
    device.RemoveDirectoryUsers();
    const std::string services = WriteService(dir, device);
    auto signIn = [&] { bench::SignInOnce(device.pipe()); };
    pam_handle_t* handle = Start(services);
    const bench::Paired auth = bench::MeasurePaired(
        kTurns, kRounds, [&] { Authenticate(handle); }, signIn);
    pam_end(handle, PAM_SUCCESS);
    bench::Report("pam-auth", auth.value, auth.floor, "us");
    const bench::Paired login = bench::MeasurePaired(
        kTurns, kRounds, [&] { Login(services, std::string(bench::kBenchUser)); }, signIn);
    bench::Report("pam-login", login.value, login.floor, "us");
  }
  {
    const std::string work = dir + "/first";
    const bench::ConnectedDevice device(work);
    device.AddBenchUser();
    const std::vector<std::string> newcomers =
        device.AddNewcomers(kFirstRounds * (kFirstTurns + 1));
    UseLinuxAccountsWithDirectorySignin(device, work + "/root");
    const bench::RunningAgent agent(device);
    device.AssignNewcomers(static_cast<int>(newcomers.size()));
    device.WaitForStoredUsers(static_cast<int>(newcomers.size()) + 1);
    const std::string services = WriteService(work, device);
    size_t next = 0;
    const bench::Paired first = bench::MeasurePaired(
        kFirstTurns, kFirstRounds,
        [&] {
          if (next == newcomers.size()) bench::Fail("no newcomer left");
          Login(services, newcomers[next++]);
        },
        [&] { Login(services, std::string(bench::kBenchUser)); });
    bench::Report("first-signin", first.value, first.floor, "us");
    std::printf("bench first-signin-account: %.0f us to make the account (figure - floor)\n",
                first.value - first.floor);
  }
  return 0;
}
