#pragma once

// Local accounts kept in one JSON file: accounts with flags and full names, groups with their
// (possibly localised) names and members, interactive sessions and a computer name. Every call
// works under a lock (byte 0 of "<file>.lock"), and its change reaches the files before the call
// returns, so a test or the orra-accounts tool can stage and watch accounts while an agent runs.
// A batch (BeginBatch) holds the lock from its first call to its end and looks at the files
// once: the dozen calls the sync makes for one account then cost one lock and one look.
//
// A change of names, members or sessions replaces the file whole. A change of an account's full
// name or flags is appended to a journal beside it ("<file>.journal", one line per change with
// the account's name, full name and flags after it) and the file is rewritten only when the
// journal has grown as large as the file: rewriting thousands of accounts for every change would
// make a large sync crawl. A line cut short by a failed write or a killed process is not valid
// JSON and is skipped; replaying a line again gives the same account. Change the file through
// this class (Store), which also clears the journal.
//
// The parsed machine is kept between calls and read again only when either file is no longer the
// one it came from (another inode, size, modification or status-change time). Names compare
// without regard to letter case, as Windows account names do; a name that accounts differing
// only in case share (a file written by hand) is ambiguous. Each operation can be made to fail
// on its own (failures() with an error whose code is the status to return).
//
// The file:
//   {"computer_name":"ORRA-PC",
//    "accounts":[{"name":"alice","full_name":"Alice","flags":66049,"system":false}],
//    "groups":[{"name":"Administrators","well_known":"administrators","members":["alice"]}],
//    "sessions":[{"id":"1","user":"alice"}]}
// "well_known" is "administrators" or "users" for the built-in groups; a group may carry a
// localised name. A missing file is an empty machine named "ORRA-PC".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/record.h"
#include "platform/account_api.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/operation_failures.h"

namespace orra::platform {

struct SimulatedAccount {
  std::string name;
  std::string full_name;
  uint32_t flags = 0;
  bool system = false;
  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(
        Field("name", &SimulatedAccount::name), Field("full_name", &SimulatedAccount::full_name),
        Field("flags", &SimulatedAccount::flags), Field("system", &SimulatedAccount::system));
  }
};

struct SimulatedGroup {
  std::string name;
  std::string well_known;
  std::vector<std::string> members;
  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("name", &SimulatedGroup::name),
                           Field("well_known", &SimulatedGroup::well_known),
                           Field("members", &SimulatedGroup::members));
  }
};

struct SimulatedSession {
  std::string id;
  std::string user;
  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("id", &SimulatedSession::id),
                           Field("user", &SimulatedSession::user));
  }
};

struct SimulatedMachine {
  std::string computer_name = "ORRA-PC";
  std::vector<SimulatedAccount> accounts;
  std::vector<SimulatedGroup> groups;
  std::vector<SimulatedSession> sessions;
  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("computer_name", &SimulatedMachine::computer_name),
                           Field("accounts", &SimulatedMachine::accounts),
                           Field("groups", &SimulatedMachine::groups),
                           Field("sessions", &SimulatedMachine::sessions));
  }

  // A machine with the built-in groups under their English names.
  static SimulatedMachine WithBuiltinGroups();
};

class SimulatedAccounts : public AccountApi {
 public:
  enum class Op {
    kUserEnum,
    kUserGetInfo,
    kUserAdd,
    kUserDel,
    kUserSetName,
    kUserSetFullName,
    kUserSetFlags,
    kUserGetLocalGroups,
    kLocalGroupAddMember,
    kLocalGroupDelMember,
    kLookupWellKnownGroup,
    kGetComputerName,
    kEnumSessions,
    kQuerySessionUser,
    kLogoffSession,
    kUserEndProcesses,
  };

  explicit SimulatedAccounts(std::string path);
  ~SimulatedAccounts() override;

  const std::string& path() const { return path_; }
  OperationFailures<Op>& failures() { return failures_; }

  // The whole machine, read from the files or replaced at once (tests and the tool).
  base::Result<SimulatedMachine> Load();
  base::Error Store(const SimulatedMachine& machine);

  int UserEnum(std::vector<std::string>* names) override;
  int UserGetInfo(std::string_view name, AccountInfo* info) override;
  int UserAdd(std::string_view name, std::string_view password) override;
  int UserDel(std::string_view name) override;
  int UserSetName(std::string_view name, std::string_view new_name) override;
  int UserSetFullName(std::string_view name, std::string_view full_name) override;
  int UserSetFlags(std::string_view name, uint32_t flags) override;
  int UserGetLocalGroups(std::string_view name, std::vector<std::string>* groups) override;
  int LocalGroupAddMember(std::string_view group, std::string_view member) override;
  int LocalGroupDelMember(std::string_view group, std::string_view member) override;
  int LookupWellKnownGroup(WellKnownGroup group, std::string* name) override;
  int GetComputerName(size_t capacity, std::string* name, size_t* required) override;
  int EnumSessions(std::vector<std::string>* session_ids) override;
  int QuerySessionUser(std::string_view session_id, std::string* user) override;
  int LogoffSession(std::string_view session_id) override;
  int UserEndProcesses(std::string_view name, bool* ended) override;
  // Other threads of this instance wait from BeginBatch to EndBatch.
  void BeginBatch() override;
  void EndBatch() override;

 private:
  class Snapshot;

  // Runs `fn` on the machine under the file lock; writes the machine back when `fn` returns
  // success having changed it.
  template <typename Fn>
  int edit(Op op, Fn&& fn);
  // The lock on the files, shared with other processes and instances.
  base::Result<std::unique_ptr<FileLock>> lock();
  // The lock for one call: none of its own inside a batch, which holds it already.
  base::Result<std::unique_ptr<FileLock>> lockForCall();
  // The machine as the files hold it now: the kept one when they did not change.
  base::Result<Snapshot*> current();
  // The machine for one call: inside a batch, the one its first call found (and changed since).
  base::Result<Snapshot*> machine();
  // Brings the files up to the changes `fn` made to the kept machine, and keeps their stamps.
  base::Error save(Snapshot& s);
  // Replaces the file with `text` and clears the journal.
  base::Error rewrite(std::string_view text);

  const std::string path_;
  const std::string journal_;
  OperationFailures<Op> failures_;
  // The kept machine, the lock file and the batch, for threads of this instance; recursive, as
  // the calls of a batch take it inside the batch's own hold.
  std::recursive_mutex mutex_;
  // Open between calls: opening it for each of the thousands of calls of a sync cost more than
  // the call. Nobody deletes it.
  ScopedFd lock_file_;
  std::unique_ptr<Snapshot> snapshot_;  // absent: read the file on the next call
  int batch_depth_ = 0;
  std::unique_ptr<FileLock> batch_lock_;  // held from the batch's first call to its end
  bool batch_looked_ = false;             // the batch has looked at the files
};

}  // namespace orra::platform
