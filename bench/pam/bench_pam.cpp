// Sign-ins through pam_orra.so in this process (a service file in a throw-away folder) against
// the running agent online with 10,000 other directory users stored, each beside the same sign-in
// made directly with the logon client in the same run (the logon-auth-online figure):
//   pam-auth   one pam_authenticate on an open PAM handle: the module's sign-in and its two
//              reports to the agent (add_activity, check_login)
//   pam-login  pam_start, pam_authenticate, pam_end: what a login program does, loading and
//              unloading the module each time

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_folder.h"
#include "bench_common.h"
#include "online_agent.h"

namespace {

using namespace orra;

constexpr char kService[] = "orra-bench";
// Alternating turns of sign-ins with their floor, the median kept.
constexpr int kTurns = 15;
constexpr int kRounds = 40;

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

pam_handle_t* Start(const std::string& services) {
  pam_handle_t* handle = nullptr;
  const std::string user(bench::kBenchUser);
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
    const std::string services = dir + "/pam.d";
    std::filesystem::create_directories(services);
    std::ofstream(services + "/" + kService) << "auth required " << ORRA_PAM_MODULE_PATH
                                             << " socket=" << device.pipe() << " timeout=30\n";
    auto signIn = [&] { bench::SignInOnce(device.pipe()); };
    pam_handle_t* handle = Start(services);
    const bench::Paired auth = bench::MeasurePaired(
        kTurns, kRounds, [&] { Authenticate(handle); }, signIn);
    pam_end(handle, PAM_SUCCESS);
    bench::Report("pam-auth", auth.value, auth.floor, "us");
    const bench::Paired login = bench::MeasurePaired(
        kTurns, kRounds,
        [&] {
          pam_handle_t* h = Start(services);
          Authenticate(h);
          pam_end(h, PAM_SUCCESS);
        },
        signIn);
    bench::Report("pam-login", login.value, login.floor, "us");
  }
  return 0;
}
