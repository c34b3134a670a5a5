#pragma once

// Local accounts kept in one JSON file: accounts with flags and full names, groups with their
// (possibly localised) names and members, interactive sessions and a computer name. Every call
// reads the file under a lock and writes it back whole when it changed, so a test or the
// orra-accounts tool can stage accounts while an agent runs. Names compare without regard to
// letter case, as Windows account names do. Each operation can be made to fail on its own
// (failures() with an error whose code is the status to return).
//
// The file:
//   {"computer_name":"ORRA-PC",
//    "accounts":[{"name":"alice","full_name":"Alice","flags":66049,"system":false}],
//    "groups":[{"name":"Administrators","well_known":"administrators","members":["alice"]}],
//    "sessions":[{"id":"1","user":"alice"}]}
// "well_known" is "administrators" or "users" for the built-in groups; a group may carry a
// localised name. A missing file is an empty machine named "ORRA-PC".

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"
#include "platform/account_api.h"
#include "platform/fake/operation_failures.h"

namespace orra::platform::fake {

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
  };

  explicit SimulatedAccounts(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  OperationFailures<Op>& failures() { return failures_; }

  // The whole machine, read or replaced at once (tests and the tool).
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

 private:
  // Runs `fn` on the machine under the file lock; writes the machine back when `fn` returns
  // success and `writes` is set.
  template <typename Fn>
  int edit(Op op, bool writes, Fn&& fn);

  const std::string path_;
  OperationFailures<Op> failures_;
};

}  // namespace orra::platform::fake
