#pragma once

// Local accounts, their groups and their interactive sessions, in the shape of the Windows
// network-management and terminal-services calls: every call returns a status number
// (0 for success, otherwise a Windows status such as 2221 or 1378) and fills its out
// arguments only on success. The account logic above (accounts::UserPlatform) turns the
// statuses into its errors, so every backend answers with the same numbers.
//
// A behavioural facility (see system_volume.h for the recipe): GetAccountApi() is the
// process-wide instance, ScopedAccountApiForTesting replaces it for one scope, and
// the simulated backend (simulated/simulated_accounts.h) keeps accounts in a JSON file with
// per-operation failures.
//
// Backends refuse a name that CheckAccountName rejects, and never change a system account
// (AccountInfo::system); both refusals happen before anything is changed.
//
// Account names compare as Windows compares them: without regard to letter case
// (AccountNameKey), keeping the account's own spelling. A name that fits two accounts which
// differ only in case is ambiguous: every call on it answers kStatusDupName and changes nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

// How long a change another program makes to the account files may go unseen by a backend.
inline constexpr std::chrono::milliseconds kForeignAccountChangeDelay{1};

// Status numbers the backends return.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusAccessDenied = 5;  // ERROR_ACCESS_DENIED: a system account
inline constexpr int kStatusGenFailure = 31;   // ERROR_GEN_FAILURE: a tool or file failed
inline constexpr int kStatusDupName = 52;      // ERROR_DUP_NAME: the name fits several accounts
inline constexpr int kStatusInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr int kStatusBusy = 170;             // ERROR_BUSY: the account still runs processes
inline constexpr int kStatusMoreData = 234;         // ERROR_MORE_DATA
inline constexpr int kStatusNotFound = 1168;        // ERROR_NOT_FOUND: no such session
inline constexpr int kStatusMemberNotInAlias = 1377;  // ERROR_MEMBER_NOT_IN_ALIAS
inline constexpr int kStatusMemberInAlias = 1378;     // ERROR_MEMBER_IN_ALIAS
inline constexpr int kStatusNoSuchMember = 1387;      // ERROR_NO_SUCH_MEMBER
inline constexpr int kStatusBadUsername = 2202;       // NERR_BadUsername
inline constexpr int kStatusGroupNotFound = 2220;     // NERR_GroupNotFound
inline constexpr int kStatusUserNotFound = 2221;      // NERR_UserNotFound
inline constexpr int kStatusUserExists = 2224;        // NERR_UserExists

// Account flags (the Windows UF_ bits that have a meaning here).
inline constexpr uint32_t kFlagAccountDisable = 0x2;        // UF_ACCOUNTDISABLE
inline constexpr uint32_t kFlagNormalAccount = 0x200;       // UF_NORMAL_ACCOUNT
inline constexpr uint32_t kFlagDontExpirePasswd = 0x10000;  // UF_DONT_EXPIRE_PASSWD

struct AccountInfo {
  std::string name;
  std::string full_name;
  uint32_t flags = 0;
  // Outside the regular range (on Linux: uid outside UID_MIN..UID_MAX, root included).
  bool system = false;
};

enum class WellKnownGroup { kAdministrators, kUsers };

class AccountApi {
 public:
  virtual ~AccountApi() = default;

  // Regular accounts only, in the platform's order (NetUserEnum with FILTER_NORMAL_ACCOUNT).
  virtual int UserEnum(std::vector<std::string>* names) = 0;
  // Any account, system ones included; 2221 when there is none.
  virtual int UserGetInfo(std::string_view name, AccountInfo* info) = 0;
  // A new regular account with `password` (empty: no usable password). 2224 when taken.
  virtual int UserAdd(std::string_view name, std::string_view password) = 0;
  virtual int UserDel(std::string_view name) = 0;
  // 2224 when `new_name` is taken, 2221 when `name` does not exist.
  virtual int UserSetName(std::string_view name, std::string_view new_name) = 0;
  virtual int UserSetFullName(std::string_view name, std::string_view full_name) = 0;
  virtual int UserSetFlags(std::string_view name, uint32_t flags) = 0;
  // Names of the local groups the account belongs to, directly or as its primary group.
  virtual int UserGetLocalGroups(std::string_view name, std::vector<std::string>* groups) = 0;
  // `member` is "computer\name". 1378 when already in, 1377 when already out.
  virtual int LocalGroupAddMember(std::string_view group, std::string_view member) = 0;
  virtual int LocalGroupDelMember(std::string_view group, std::string_view member) = 0;
  // The local name of a built-in group.
  virtual int LookupWellKnownGroup(WellKnownGroup group, std::string* name) = 0;
  // Fills `name` when it fits in `capacity` bytes; otherwise 234 with `required` set.
  virtual int GetComputerName(size_t capacity, std::string* name, size_t* required) = 0;
  // Interactive sessions in the platform's order, then each one's user name.
  virtual int EnumSessions(std::vector<std::string>* session_ids) = 0;
  virtual int QuerySessionUser(std::string_view session_id, std::string* user) = 0;
  // Ends a session without waiting for it to finish.
  virtual int LogoffSession(std::string_view session_id) = 0;
  // Ends whatever the account still runs outside its listed sessions (lingering services,
  // background jobs) and waits, for a bounded time, until none of its processes is left.
  // `ended` tells whether there was anything to end.
  virtual int UserEndProcesses(std::string_view name, bool* ended) = 0;

  // A run of calls the account logic makes for one account: between BeginBatch and EndBatch
  // (one thread; pairs may nest) a backend may answer from the accounts as its first call found
  // them, plus its own changes, instead of looking for other programs' changes at every call;
  // those are seen from the first call after the batch. A backend whose calls are cheap does
  // nothing.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
};

// A batch (AccountApi::BeginBatch) for the life of a scope, on anything that offers one.
template <typename Batched>
class ScopedBatch {
 public:
  explicit ScopedBatch(Batched& batched) : batched_(batched) { batched_.BeginBatch(); }
  ~ScopedBatch() { batched_.EndBatch(); }
  ScopedBatch(const ScopedBatch&) = delete;
  ScopedBatch& operator=(const ScopedBatch&) = delete;

 private:
  Batched& batched_;
};

// The form under which two account names are the same account: each rune simply case-folded
// (an invalid byte counts as U+FFFD), as accounts::SameUsername compares them.
std::string AccountNameKey(std::string_view name);

// Refuses a name that could be read as an option, split a record of the account files or
// confuse a person reading it: empty, longer than 32 bytes, starting with '-', holding ':',
// ',', '/', a control character or NUL, or white space at either end.
base::Error CheckAccountName(std::string_view name);

// Where backends send what a status cannot carry (a tool's error output). The account logic
// above installs its logger; until then such details are dropped. Secrets are never reported.
using AccountFailureReporter = void (*)(std::string_view text);
void SetAccountFailureReporter(AccountFailureReporter reporter);
void ReportAccountFailure(std::string_view text);
template <typename... Args>
void ReportAccountFailuref(fmt::format_string<Args...> format, Args&&... args) {
  ReportAccountFailure(fmt::format(format, std::forward<Args>(args)...));
}

// The live system's instance (each OS's folder builds it), or the override below.
AccountApi& GetAccountApi();
AccountApi& LiveAccountApi();

// The backend a setting names (each OS's folder knows its own):
//   "linux" or ""          this machine's accounts: null, meaning GetAccountApi()
//   "linux:<dir>"          the account files under <dir>/etc, changed with --prefix <dir>
//   "simulated:<file>"     the JSON machine of simulated/simulated_accounts.h
// `tools_dir`, when not empty, replaces the tool folder of "linux:<dir>".
base::Result<std::unique_ptr<AccountApi>> OpenAccountBackend(std::string_view setting,
                                                             std::string_view tools_dir = {});

using ScopedAccountApiForTesting = ScopedOverride<AccountApi>;

}  // namespace orra::platform
