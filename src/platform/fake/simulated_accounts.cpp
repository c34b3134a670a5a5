/*
 * Implements the account interface over one JSON file. Each call goes through edit, which checks
 * for a staged failure, takes a lock file beside the data, loads the machine and runs the
 * operation; a writing operation that succeeds then replaces the file whole. Account and member
 * names match without regard to case, while group names and session ids match byte for byte.
 * Results are status codes, so any lock, load or store failure becomes the generic failure status.
 * A member name may carry a computer prefix before a backslash, and that prefix must match the
 * machine's name.
 */
#include "platform/fake/simulated_accounts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"

namespace orra::platform::fake {
namespace {

using base::utf8::EqualFold;

// The flags NetUserAdd is given by the account logic's Create.
constexpr uint32_t kCreateFlags = 0x10241;
// How long a call waits for another process to release the lock before it gives up with the
// generic failure status.
constexpr auto kLockTimeout = std::chrono::seconds(10);

// Returns the first item whose name equals `name` ignoring case, or end() when none does.
template <typename T>
auto findNamed(std::vector<T>& items, std::string_view name) {
  return std::find_if(items.begin(), items.end(),
                      [&](const T& item) { return EqualFold(item.name, name); });
}

// Group names compare byte for byte, as the account logic's do: a wrong name must not pass.
auto findGroup(SimulatedMachine& m, std::string_view group) {
  return std::find_if(m.groups.begin(), m.groups.end(),
                      [&](const SimulatedGroup& g) { return g.name == group; });
}

// Members are matched ignoring case, so a lookup with any spelling of the account finds its entry.
template <typename G>
auto findMember(G& g, std::string_view name) {
  return std::find_if(g.members.begin(), g.members.end(),
                      [&](const std::string& member) { return EqualFold(member, name); });
}

// Splits at the last backslash: PC\alice gives computer PC and account alice, while a name without
// a backslash gives an empty computer and the whole name.
std::string_view memberAccount(std::string_view member, std::string_view* computer) {
  const size_t slash = member.rfind('\\');
  if (slash == std::string_view::npos) {
    *computer = {};
    return member;
  }
  *computer = member.substr(0, slash);
  return member.substr(slash + 1);
}

}  // namespace

// Both built-in groups start with no members, each tagged with the well_known key that
// LookupWellKnownGroup searches for.
SimulatedMachine SimulatedMachine::WithBuiltinGroups() {
  SimulatedMachine machine;
  machine.groups = {{"Administrators", "administrators", {}}, {"Users", "users", {}}};
  return machine;
}

// A missing file loads as a default machine, so the first successful write creates the file; any
// other read failure, or JSON that does not decode, is passed on.
base::Result<SimulatedMachine> SimulatedAccounts::Load() {
  SimulatedMachine machine;
  auto text = ReadFile(path_);
  if (!text) {
    if (text.error().Code() == ENOENT) return machine;
    return base::Fail(text.error());
  }
  ORRA_RETURN_IF_ERROR(base::json::Decode(*text, machine), "decode {}: {}", path_);
  return machine;
}

// Replaced whole: a reader under the lock or after a crash sees the old or the new machine.
base::Error SimulatedAccounts::Store(const SimulatedMachine& machine) {
  return ReplaceFile(path_, base::json::Encode(machine), 0600);
}

template <typename Fn>
int SimulatedAccounts::edit(Op op, bool writes, Fn&& fn) {
  // A failure staged for this op returns its error's code as the status, or the generic failure
  // when the error has no code, without touching the file.
  if (base::Error e = failures_.Check(op); e.failed()) return e.Code().value_or(kStatusGenFailure);
  // Serialises every call across processes; failing to get the lock within kLockTimeout yields the
  // generic failure.
  auto lock = LockFile(path_ + ".lock", kLockTimeout, base::Error::New("simulated accounts busy"));
  if (!lock) return kStatusGenFailure;
  int status = kStatusGenFailure;
  // A failed load leaves the generic failure status. A failed operation is not stored, so any
  // change it made to the loaded copy is dropped, and a failed store turns success into the
  // generic failure.
  if (auto machine = Load()) {
    status = fn(*machine);
    if (status == kStatusOk && writes && Store(*machine).failed()) status = kStatusGenFailure;
  }
  (*lock)->Close().IgnoreError();
  return status;
}

// System accounts are left out of the list, though UserGetInfo still finds them.
int SimulatedAccounts::UserEnum(std::vector<std::string>* names) {
  return edit(Op::kUserEnum, false, [&](SimulatedMachine& m) {
    names->clear();
    for (const auto& a : m.accounts) {
      if (!a.system) names->push_back(a.name);
    }
    return kStatusOk;
  });
}

int SimulatedAccounts::UserGetInfo(std::string_view name, AccountInfo* info) {
  return edit(Op::kUserGetInfo, false, [&](SimulatedMachine& m) {
    auto it = findNamed(m.accounts, name);
    if (it == m.accounts.end()) return kStatusUserNotFound;
    *info = AccountInfo{it->name, it->full_name, it->flags, it->system};
    return kStatusOk;
  });
}

// The password is not kept. The name is checked before the duplicate test, so an invalid name that
// also exists reports the bad-name status.
int SimulatedAccounts::UserAdd(std::string_view name, std::string_view /*password*/) {
  return edit(Op::kUserAdd, true, [&](SimulatedMachine& m) {
    if (CheckAccountName(name).failed()) return kStatusBadUsername;
    if (findNamed(m.accounts, name) != m.accounts.end()) return kStatusUserExists;
    // New accounts get the fixed creation flags and an empty full name, and are not system
    // accounts.
    m.accounts.push_back({std::string(name), "", kCreateFlags, false});
    return kStatusOk;
  });
}

int SimulatedAccounts::UserDel(std::string_view name) {
  return edit(Op::kUserDel, true, [&](SimulatedMachine& m) {
    auto it = findNamed(m.accounts, name);
    if (it == m.accounts.end()) return kStatusUserNotFound;
    // System accounts can be neither deleted nor changed; each editing call checks this before
    // touching anything.
    if (it->system) return kStatusAccessDenied;
    for (auto& g : m.groups) {
      // The account's memberships are removed from every group, so no group keeps a name that no
      // longer exists.
      std::erase_if(g.members, [&](const std::string& member) { return EqualFold(member, name); });
    }
    m.accounts.erase(it);
    return kStatusOk;
  });
}

int SimulatedAccounts::UserSetName(std::string_view name, std::string_view new_name) {
  return edit(Op::kUserSetName, true, [&](SimulatedMachine& m) {
    auto it = findNamed(m.accounts, name);
    if (it == m.accounts.end()) return kStatusUserNotFound;
    if (it->system) return kStatusAccessDenied;
    if (CheckAccountName(new_name).failed()) return kStatusBadUsername;
    auto other = findNamed(m.accounts, new_name);
    // Renaming alice to Alice finds the account itself and is allowed; only a different account
    // with the new name conflicts.
    if (other != m.accounts.end() && other != it) return kStatusUserExists;
    for (auto& g : m.groups) {
      for (auto& member : g.members) {
        // Memberships follow the rename in every group.
        if (EqualFold(member, name)) member = new_name;
      }
    }
    it->name = new_name;
    return kStatusOk;
  });
}

int SimulatedAccounts::UserSetFullName(std::string_view name, std::string_view full_name) {
  return edit(Op::kUserSetFullName, true, [&](SimulatedMachine& m) {
    auto it = findNamed(m.accounts, name);
    if (it == m.accounts.end()) return kStatusUserNotFound;
    if (it->system) return kStatusAccessDenied;
    it->full_name = full_name;
    return kStatusOk;
  });
}

int SimulatedAccounts::UserSetFlags(std::string_view name, uint32_t flags) {
  return edit(Op::kUserSetFlags, true, [&](SimulatedMachine& m) {
    auto it = findNamed(m.accounts, name);
    if (it == m.accounts.end()) return kStatusUserNotFound;
    if (it->system) return kStatusAccessDenied;
    it->flags = flags;
    return kStatusOk;
  });
}

// The account must exist, so one with no groups gives an empty list while an unknown name gives
// not found.
int SimulatedAccounts::UserGetLocalGroups(std::string_view name, std::vector<std::string>* groups) {
  return edit(Op::kUserGetLocalGroups, false, [&](SimulatedMachine& m) {
    if (findNamed(m.accounts, name) == m.accounts.end()) return kStatusUserNotFound;
    groups->clear();
    for (const auto& g : m.groups) {
      if (findMember(g, name) != g.members.end()) {
        groups->push_back(g.name);
      }
    }
    return kStatusOk;
  });
}

int SimulatedAccounts::LocalGroupAddMember(std::string_view group, std::string_view member) {
  return edit(Op::kLocalGroupAddMember, true, [&](SimulatedMachine& m) {
    std::string_view computer;
    const std::string_view name = memberAccount(member, &computer);
    auto account = findNamed(m.accounts, name);
    // The member must name this computer, compared ignoring case, and an existing account; an
    // unprefixed name fails whenever the machine has a non-empty computer name.
    if (!EqualFold(computer, m.computer_name) || account == m.accounts.end()) {
      return kStatusNoSuchMember;
    }
    if (account->system) return kStatusAccessDenied;
    auto g = findGroup(m, group);
    if (g == m.groups.end()) return kStatusGroupNotFound;
    // Adding the same account again, in any case, reports member-in-alias instead of adding a
    // duplicate.
    if (findMember(*g, name) != g->members.end()) return kStatusMemberInAlias;
    g->members.push_back(account->name);
    return kStatusOk;
  });
}

int SimulatedAccounts::LocalGroupDelMember(std::string_view group, std::string_view member) {
  return edit(Op::kLocalGroupDelMember, true, [&](SimulatedMachine& m) {
    std::string_view computer;
    const std::string_view name = memberAccount(member, &computer);
    auto account = findNamed(m.accounts, name);
    if (!EqualFold(computer, m.computer_name) || account == m.accounts.end()) {
      return kStatusNoSuchMember;
    }
    if (account->system) return kStatusAccessDenied;
    auto g = findGroup(m, group);
    if (g == m.groups.end()) return kStatusGroupNotFound;
    auto it = findMember(*g, name);
    // Removes only the first matching entry; removing a non-member reports not-in-alias.
    if (it == g->members.end()) return kStatusMemberNotInAlias;
    g->members.erase(it);
    return kStatusOk;
  });
}

int SimulatedAccounts::LookupWellKnownGroup(WellKnownGroup group, std::string* name) {
  return edit(Op::kLookupWellKnownGroup, false, [&](SimulatedMachine& m) {
    // The group is picked by its well_known key, not its display name, so localised names are
    // found; any group other than kAdministrators maps to users.
    const std::string_view wanted =
        group == WellKnownGroup::kAdministrators ? "administrators" : "users";
    for (const auto& g : m.groups) {
      if (g.well_known == wanted) {
        *name = g.name;
        return kStatusOk;
      }
    }
    return kStatusGroupNotFound;
  });
}

int SimulatedAccounts::GetComputerName(size_t capacity, std::string* name, size_t* required) {
  return edit(Op::kGetComputerName, false, [&](SimulatedMachine& m) {
    // Capacity counts a terminating NUL: a 7-character name needs 8, and a capacity below that
    // gives more-data with required set to 8 and the name left untouched.
    if (m.computer_name.size() + 1 > capacity) {
      *required = m.computer_name.size() + 1;
      return kStatusMoreData;
    }
    *name = m.computer_name;
    return kStatusOk;
  });
}

int SimulatedAccounts::EnumSessions(std::vector<std::string>* session_ids) {
  return edit(Op::kEnumSessions, false, [&](SimulatedMachine& m) {
    session_ids->clear();
    for (const auto& s : m.sessions) session_ids->push_back(s.id);
    return kStatusOk;
  });
}

int SimulatedAccounts::QuerySessionUser(std::string_view session_id, std::string* user) {
  return edit(Op::kQuerySessionUser, false, [&](SimulatedMachine& m) {
    for (const auto& s : m.sessions) {
      if (s.id == session_id) {
        *user = s.user;
        return kStatusOk;
      }
    }
    return kStatusNotFound;
  });
}

int SimulatedAccounts::LogoffSession(std::string_view session_id) {
  return edit(Op::kLogoffSession, true, [&](SimulatedMachine& m) {
    auto it = std::find_if(m.sessions.begin(), m.sessions.end(),
                           [&](const SimulatedSession& s) { return s.id == session_id; });
    if (it == m.sessions.end()) return kStatusNotFound;
    m.sessions.erase(it);
    return kStatusOk;
  });
}

}  // namespace orra::platform::fake
