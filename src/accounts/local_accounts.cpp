/*
 * Binds the account interface to the backend named by the account_backend setting, once, at
 * construction. The backend and tools settings are trimmed and handed to
 * platform::OpenAccountBackend. If that fails, the error is logged and a backend that fails every
 * operation is bound, so nothing falls back to this machine's accounts. If it succeeds with no
 * object, which the tests show for an absent setting, the platform's own account API is used.
 * UserPlatform then wraps whichever backend was bound.
 */
#include "accounts/local_accounts.h"

#include "accounts/accounts_log.h"
#include "base/text.h"
#include "core/config.h"

namespace orra::accounts {
namespace {

log::Logger& Log() { return UserPlatformLog(); }

// Stands in when the setting is wrong: nothing is read or changed anywhere.
class UnavailableAccounts : public platform::AccountApi {
 public:
  // Each method returns this status and leaves its output arguments untouched.
  static constexpr int kStatus = platform::kStatusGenFailure;
  int UserEnum(std::vector<std::string>*) override { return kStatus; }
  int UserGetInfo(std::string_view, platform::AccountInfo*) override { return kStatus; }
  int UserAdd(std::string_view, std::string_view) override { return kStatus; }
  int UserDel(std::string_view) override { return kStatus; }
  int UserSetName(std::string_view, std::string_view) override { return kStatus; }
  int UserSetFullName(std::string_view, std::string_view) override { return kStatus; }
  int UserSetFlags(std::string_view, uint32_t) override { return kStatus; }
  int UserGetLocalGroups(std::string_view, std::vector<std::string>*) override { return kStatus; }
  int LocalGroupAddMember(std::string_view, std::string_view) override { return kStatus; }
  int LocalGroupDelMember(std::string_view, std::string_view) override { return kStatus; }
  int LookupWellKnownGroup(platform::WellKnownGroup, std::string*) override { return kStatus; }
  int GetComputerName(size_t, std::string*, size_t*) override { return kStatus; }
  int EnumSessions(std::vector<std::string>*) override { return kStatus; }
  int QuerySessionUser(std::string_view, std::string*) override { return kStatus; }
  int LogoffSession(std::string_view) override { return kStatus; }
  int UserEndProcesses(std::string_view, bool*) override { return kStatus; }
};

// The backend the setting names, owned when it is not the platform's own.
std::unique_ptr<platform::AccountApi> OpenConfiguredBackend() {
  auto setting = core::GetConfig(kConfigAccountBackend);
  auto tools = core::GetConfig(kConfigAccountTools);
  // An absent setting is passed as an empty string.
  auto backend = platform::OpenAccountBackend(setting ? std::string(base::TrimSpace(*setting)) : "",
                                              tools ? std::string(base::TrimSpace(*tools)) : "");
  if (!backend) {
    // The log line starts with the setting's key, so the message names the setting that could not
    // be understood.
    ORRA_ERROR(Log(), "{}: {}", kConfigAccountBackend, backend.error());
    return std::make_unique<UnavailableAccounts>();
  }
  return std::move(*backend);
}

}  // namespace

// owned_ is declared before api_ and accounts_, so it is set first and api_ can refer to it;
// accounts_ is built last, over api_.
ConfiguredAccounts::ConfiguredAccounts()
    : owned_(OpenConfiguredBackend()),
      api_(owned_ ? *owned_ : platform::GetAccountApi()),
      accounts_(api_) {}

bool ConfiguredAccounts::IsSystemAccount(std::string_view name) {
  // Asks the bound backend rather than the machine's own accounts.
  return accounts::IsSystemAccount(api_, name);
}

}  // namespace orra::accounts
