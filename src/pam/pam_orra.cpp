// The PAM entry points: a sign-in through the agent's logon socket.

#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"
#include "logon/client/client.h"
#include "logon/client/signin.h"
#include "logon/protocol/action_records.h"
#include "logon/protocol/activity_words.h"
#include "logon/protocol/ipc_log.h"
#include "pam/decision.h"
#include "pam/first_signin.h"
#include "pam/options.h"
#include "platform/system_account.h"
#include "platform/system_paths.h"

namespace orra::pam {
namespace {

// Set on the handle when the directory has disabled the account, for the account phase; holds
// the name it was set for.
constexpr const char* kDisabledData = "orra_disabled";

// The calls after a sign-in are reports: a slow agent must not hold the person's sign-in up.
constexpr std::chrono::seconds kReportTimeout{2};

// The library's own log lines would go to the host program's standard output; the module
// reports through pam_syslog alone.
constexpr auto kSilent = static_cast<log::Level>(-1);

// The uids the agent may run as. The copy of the module built for the tests also trusts the
// uid it runs under, which is the uid of the test's own agent; the installed module trusts
// root alone, whatever its caller's environment or files say.
std::set<uid_t> trustedServers() {
#ifdef ORRA_PAM_TEST_TRUST_OWN_UID
  return {logon::kAgentUid, ::getuid()};
#else
  return {logon::kAgentUid};
#endif
}

std::string hostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

// Tells the agent of the attempt: an activity event, and the sign-in check. Best effort: the
// sign-in's result never depends on it.
void report(pam_handle_t* pamh, const ModuleOptions& options, logon::Client& client,
            const std::string& user, bool succeeded) {
  const auto now = std::chrono::system_clock::now();
  logon::AddActivityRequest event{
      succeeded ? logon::kActivityLevelInfo : logon::kActivityLevelWarning,
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
      user,
      std::string(succeeded ? logon::kEventUserLoginSucceeded : logon::kEventUserLoginFailed),
      {user, hostName()}};
  logon::CheckLoginRequest check{static_cast<uint64_t>(::getpid())};
  if (base::Error err = client.SetTimeout(kReportTimeout); err.failed()) {
    pam_syslog(pamh, LOG_WARNING, "reports not sent: %s", err.Text().c_str());
    return;
  }
  for (const auto& [action, data] : {std::pair{"add_activity", base::json::Encode(event)},
                                     std::pair{"check_login", base::json::Encode(check)}}) {
    base::Result<std::string> answer = client.Call(action, base::json::Raw{data});
    if (!answer) {
      // A late answer would be taken for the next call's: the connection is done with.
      pam_syslog(pamh, LOG_WARNING, "%s not sent: %s", action, answer.error().Text().c_str());
      return;
    }
    if (options.debug) pam_syslog(pamh, LOG_DEBUG, "%s answered %s", action, answer->c_str());
  }
}

void freeName(pam_handle_t*, void* data, int) { std::free(data); }

// A program that runs PAM as the person it signs in (a screen locker) is neither root nor the
// agent's own user: the agent serves it the handshake alone. Its account exists already, and
// the reports are for the programs that sign people in.
bool servedRestricted(logon::Client& client) {
  const uid_t self = ::geteuid();
  return self != 0 && self != client.connection().PeerUid();
}

// A directory user signing in here for the first time gets a local account now, asked for on
// the connection that has just proved the password; the agent says so when it exists already.
int ensureAccount(pam_handle_t* pamh, logon::Client& client, const char* user) {
  const logon::CreateAccountRequest request{user};
  base::Result<std::string> answer =
      client.Call("create_account", base::json::Raw{base::json::Encode(request)});
  if (answer && ReadAccountAnswer(*answer) != AccountAnswer::kRefused) return PAM_SUCCESS;
  pam_syslog(pamh, LOG_ERR, "user %s: no local account: %s", user,
             answer ? answer->c_str() : answer.error().Text().c_str());
  return PAM_AUTHINFO_UNAVAIL;
}

int authenticate(pam_handle_t* pamh, int flags, const ModuleOptions& options) {
  for (const std::string& arg : options.unknown) {
    pam_syslog(pamh, LOG_ERR, "ignoring unknown option %s", arg.c_str());
  }
  const char* user = nullptr;
  if (int rc = pam_get_user(pamh, &user, nullptr); rc != PAM_SUCCESS) return rc;
  if (user == nullptr || *user == '\0') return PAM_USER_UNKNOWN;
  // Root and the other system accounts are never signed into through the agent, whatever the
  // directory holds: left to the modules stacked after this one, before any password is asked.
  if (platform::IsMachineSystemAccount(user)) {
    if (options.debug) pam_syslog(pamh, LOG_DEBUG, "user %s: a system account", user);
    return PAM_USER_UNKNOWN;
  }
  // PAM's prompt: honours use_first_pass and try_first_pass and keeps the password for the
  // modules stacked after this one. The password stays in PAM's memory; nothing here copies it.
  const char* password = nullptr;
  if (int rc = pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr); rc != PAM_SUCCESS) {
    return rc;
  }
  if (password == nullptr) return PAM_AUTH_ERR;

  const std::string socket = options.socket.empty() ? platform::kDefaultPipePath : options.socket;
  base::Result<std::unique_ptr<logon::Client>> client =
      logon::Client::Dial(socket, std::chrono::milliseconds(options.timeout), trustedServers());
  base::Result<logon::SignInOutcome> outcome =
      client ? logon::SignIn(**client, user, password) : base::Fail(client.error());
  const Decision decision = Decide(outcome);

  pam_syslog(pamh, decision.pam_result == PAM_SUCCESS ? LOG_INFO : LOG_NOTICE, "user %s: %s", user,
             decision.reason.c_str());
  if (!decision.message.empty() && (flags & PAM_SILENT) == 0) {
    pam_error(pamh, "%s", decision.message.c_str());
  }
  if (decision.disabled) {
    char* name = ::strdup(user);
    if (name != nullptr && pam_set_data(pamh, kDisabledData, name, freeName) != PAM_SUCCESS) {
      std::free(name);
    }
  }
  int result = decision.pam_result;
  if (servedRestricted(**client)) return result;
  if (result == PAM_SUCCESS) result = ensureAccount(pamh, **client, user);
  if (outcome) report(pamh, options, **client, user, result == PAM_SUCCESS);
  return result;
}

}  // namespace
}  // namespace orra::pam

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  try {
    orra::logon::IpcLog().SetLevel(orra::pam::kSilent);
    return orra::pam::authenticate(pamh, flags, orra::pam::ParseOptions(argc, argv));
  } catch (...) {
    // An exception must not cross into the application.
    pam_syslog(pamh, LOG_ERR, "internal error");
    return PAM_AUTHINFO_UNAVAIL;
  }
}

// Credentials come from the modules that set up the session; this one has none to give.
PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

// Refuses an account the directory disabled during this handle's authentication (another
// module may have accepted the local password); says nothing of the others, nor of another
// user the application may have switched the handle to since.
PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int, const char**) {
  const void* disabled = nullptr;
  const char* user = nullptr;
  if (pam_get_data(pamh, orra::pam::kDisabledData, &disabled) == PAM_SUCCESS &&
      disabled != nullptr &&
      pam_get_item(pamh, PAM_USER, reinterpret_cast<const void**>(&user)) == PAM_SUCCESS &&
      user != nullptr && std::strcmp(user, static_cast<const char*>(disabled)) == 0) {
    pam_syslog(pamh, LOG_NOTICE, "account disabled in the directory");
    return PAM_ACCT_EXPIRED;
  }
  return PAM_IGNORE;
}

}  // extern "C"
