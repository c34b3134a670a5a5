#include "platform/simulated/simulated_accounts.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"

namespace orra::platform {
namespace {

using base::utf8::EqualFold;

// The flags NetUserAdd is given by the account logic's Create.
constexpr uint32_t kCreateFlags = 0x10241;
constexpr auto kLockTimeout = std::chrono::seconds(10);

// Two names are the same account when their keys are equal.
std::string foldKey(std::string_view name) { return AccountNameKey(name); }

// Group names compare byte for byte, as the account logic's do: a wrong name must not pass.
auto findGroup(SimulatedMachine& m, std::string_view group) {
  return std::find_if(m.groups.begin(), m.groups.end(),
                      [&](const SimulatedGroup& g) { return g.name == group; });
}

std::string_view memberAccount(std::string_view member, std::string_view* computer) {
  const size_t slash = member.rfind('\\');
  if (slash == std::string_view::npos) {
    *computer = {};
    return member;
  }
  *computer = member.substr(0, slash);
  return member.substr(slash + 1);
}

// A journal line: one account's full name and flags after a change.
struct JournalEntry {
  std::string name;
  std::string full_name;
  uint32_t flags = 0;
  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("name", &JournalEntry::name),
                           Field("full_name", &JournalEntry::full_name),
                           Field("flags", &JournalEntry::flags));
  }
};

// The journal may grow to the size of the file (at least this) before the file is rewritten,
// so reading both costs at most twice reading the file.
constexpr uint64_t kMinJournalLimit = 64 * 1024;

// A file's identity and times; absent when there is no file.
using FileStamp = std::optional<FileStatus>;

struct Stamps {
  FileStamp file;
  FileStamp journal;
};

bool sameFile(const FileStamp& a, const FileStamp& b) {
  if (!a || !b) return !a && !b;
  return a->device == b->device && a->inode == b->inode && a->size == b->size &&
         a->modified_ns == b->modified_ns && a->changed_ns == b->changed_ns;
}

bool sameFiles(const Stamps& a, const Stamps& b) {
  return sameFile(a.file, b.file) && sameFile(a.journal, b.journal);
}

base::Result<FileStamp> stampOf(const std::string& path) {
  auto status = GetFileStatus(path);
  if (!status) {
    if (status.error().Code() == ENOENT) return FileStamp();
    return base::Fail(status.error());
  }
  return FileStamp(*status);
}

base::Result<Stamps> stampsOf(const std::string& path, const std::string& journal) {
  ORRA_ASSIGN_OR_RETURN(FileStamp file, stampOf(path));
  ORRA_ASSIGN_OR_RETURN(FileStamp log, stampOf(journal));
  return Stamps{file, log};
}

// The content of `path` and the stamp of the very file read; no stamp and no text when missing.
base::Result<std::pair<FileStamp, std::string>> readStamped(const std::string& path) {
  auto fd = OpenForRead(path);
  if (!fd) {
    if (fd.error().Code() == ENOENT) return std::pair<FileStamp, std::string>();
    return base::Fail(fd.error());
  }
  ORRA_ASSIGN_OR_RETURN(FileStatus status, GetFileStatus(fd->get(), path));
  ORRA_ASSIGN_OR_RETURN(std::string text, ReadAll(fd->get(), path));
  return std::make_pair(FileStamp(status), std::move(text));
}

}  // namespace

// The machine as last read from or written to the files, with their stamps at that moment, an
// index of account and member names by their folded key, and the encoded text of each account
// and of the groups. With thousands of accounts, linear searches with EqualFold and encoding the
// whole machine for each rewrite would cost more than the rest of a call.
class SimulatedAccounts::Snapshot {
 public:
  Snapshot(SimulatedMachine machine, Stamps files) : machine(std::move(machine)), files(files) {}

  SimulatedMachine machine;
  Stamps files;
  // What the last operation changed and the files do not hold yet.
  std::vector<size_t> changedAccounts;  // positions whose full name or flags changed
  bool changedWhole = false;            // names, members or sessions changed

  bool changed() const { return changedWhole || !changedAccounts.empty(); }

  // The first account of the name, or nullptr.
  SimulatedAccount* account(std::string_view name) {
    index();
    auto it = accounts_.find(foldKey(name));
    return it == accounts_.end() ? nullptr : &machine.accounts[it->second];
  }
  // The one account of the name: kStatusUserNotFound without one, kStatusDupName when accounts
  // that differ only in letter case share it.
  int find(std::string_view name, SimulatedAccount** out) {
    std::string key = foldKey(name);
    index();
    auto it = accounts_.find(key);
    if (it == accounts_.end()) return kStatusUserNotFound;
    if (ambiguous_.contains(key)) return kStatusDupName;
    *out = &machine.accounts[it->second];
    return kStatusOk;
  }
  bool isMember(const SimulatedGroup& group, std::string_view name) {
    index();
    return members_[&group - machine.groups.data()].contains(foldKey(name));
  }
  // After the full name or flags of `a` changed.
  void accountChanged(const SimulatedAccount& a) {
    const size_t at = &a - machine.accounts.data();
    changedAccounts.push_back(at);
    if (at < account_texts_.size()) account_texts_[at].clear();
  }
  // After accounts or members were added, removed or renamed.
  void namesChanged() {
    changedWhole = true;
    indexed_ = false;
    account_texts_.clear();
    groups_text_.clear();
  }
  // The file's content: what base::json::Encode(machine) gives, from the kept pieces.
  std::string text() {
    account_texts_.resize(machine.accounts.size());
    size_t size = 0;
    for (size_t i = 0; i < machine.accounts.size(); ++i) {
      if (account_texts_[i].empty()) account_texts_[i] = base::json::Encode(machine.accounts[i]);
      size += account_texts_[i].size() + 1;
    }
    if (groups_text_.empty()) groups_text_ = base::json::Encode(machine.groups);
    std::string out;
    out.reserve(size + groups_text_.size() + 4096);
    out += '{';
    base::ForEachField<SimulatedMachine>([&](const auto& f) {
      if (out.size() > 1) out += ',';
      base::json::AppendString(out, f.key);
      out += ':';
      using Member = decltype(f.member);
      if constexpr (std::is_same_v<Member, decltype(&SimulatedMachine::accounts)>) {
        out += '[';
        for (size_t i = 0; i < account_texts_.size(); ++i) {
          if (i > 0) out += ',';
          out += account_texts_[i];
        }
        out += ']';
      } else if constexpr (std::is_same_v<Member, decltype(&SimulatedMachine::groups)>) {
        out += groups_text_;
      } else {
        base::json::Append(out, machine.*(f.member));
      }
    });
    out += '}';
    return out;
  }

 private:
  void index() {
    if (indexed_) return;
    accounts_.clear();
    ambiguous_.clear();
    for (size_t i = 0; i < machine.accounts.size(); ++i) {
      auto [it, added] = accounts_.emplace(foldKey(machine.accounts[i].name), i);
      if (!added) ambiguous_.insert(it->first);  // the first of a name stays in the index
    }
    members_.assign(machine.groups.size(), {});
    for (size_t g = 0; g < machine.groups.size(); ++g) {
      for (const std::string& member : machine.groups[g].members) {
        members_[g].insert(foldKey(member));
      }
    }
    indexed_ = true;
  }

  bool indexed_ = false;
  std::unordered_map<std::string, size_t> accounts_;
  std::unordered_set<std::string> ambiguous_;             // keys that several accounts share
  std::vector<std::unordered_set<std::string>> members_;  // by position in machine.groups
  std::vector<std::string> account_texts_;                // by position; empty: not encoded
  std::string groups_text_;                               // empty: not encoded
};

SimulatedMachine SimulatedMachine::WithBuiltinGroups() {
  SimulatedMachine machine;
  machine.groups = {{"Administrators", "administrators", {}}, {"Users", "users", {}}};
  return machine;
}

SimulatedAccounts::SimulatedAccounts(std::string path)
    : path_(std::move(path)), journal_(path_ + ".journal") {}
SimulatedAccounts::~SimulatedAccounts() = default;

base::Result<std::unique_ptr<FileLock>> SimulatedAccounts::lock() {
  const std::string name = path_ + ".lock";
  if (!lock_file_.is_valid()) {
    ORRA_ASSIGN_OR_RETURN(lock_file_, OpenWithFlags(name, O_RDWR | O_CREAT, 0600));
  }
  return LockOpenFile(lock_file_.get(), name, kLockTimeout,
                      base::Error::New("simulated accounts busy"));
}

base::Result<std::unique_ptr<FileLock>> SimulatedAccounts::lockForCall() {
  if (batch_depth_ == 0) return lock();
  if (!batch_lock_) {
    ORRA_ASSIGN_OR_RETURN(batch_lock_, lock());
  }
  return std::unique_ptr<FileLock>();
}

void SimulatedAccounts::BeginBatch() {
  mutex_.lock();  // until EndBatch
  ++batch_depth_;
}

void SimulatedAccounts::EndBatch() {
  if (--batch_depth_ == 0) {
    if (batch_lock_) batch_lock_->Close().IgnoreError();
    batch_lock_.reset();
    batch_looked_ = false;
  }
  mutex_.unlock();
}

base::Result<SimulatedMachine> SimulatedAccounts::Load() {
  std::lock_guard guard(mutex_);
  ORRA_ASSIGN_OR_RETURN(auto lock, lockForCall());
  ORRA_ASSIGN_OR_RETURN(Snapshot * s, machine());
  return s->machine;
}

base::Error SimulatedAccounts::Store(const SimulatedMachine& machine) {
  std::lock_guard guard(mutex_);
  ORRA_ASSIGN_OR_RETURN(auto lock, lockForCall());
  snapshot_.reset();
  return rewrite(base::json::Encode(machine));
}

// Replaced whole: a reader under the lock, or after the process was killed, sees the old or
// the new machine. Neither file is flushed to the disk: a simulated machine need not outlive a
// crash of the real one.
base::Error SimulatedAccounts::rewrite(std::string_view text) {
  ORRA_RETURN_IF_ERROR(ReplaceFile(path_, text, 0600, Flush::kNo));
  // The new file holds every change of the journal. Read again on it, the journal's lines give
  // those accounts what they have already; the names it held before a rename or removal belong
  // to nobody until the next change of names, which removes the journal again. So a journal
  // left behind once does no harm, and the failure is reported.
  if (base::Error err = RemoveFile(journal_); err.failed() && err.Code() != ENOENT) return err;
  return {};
}

base::Result<SimulatedAccounts::Snapshot*> SimulatedAccounts::current() {
  ORRA_ASSIGN_OR_RETURN(Stamps now, stampsOf(path_, journal_));
  if (snapshot_ && sameFiles(snapshot_->files, now)) return snapshot_.get();
  snapshot_.reset();
  ORRA_ASSIGN_OR_RETURN(auto file, readStamped(path_));
  ORRA_ASSIGN_OR_RETURN(auto journal, readStamped(journal_));
  SimulatedMachine machine;
  if (file.first) {
    ORRA_RETURN_IF_ERROR(base::json::Decode(file.second, machine), "decode {}: {}", path_);
  }
  auto s = std::make_unique<Snapshot>(std::move(machine), Stamps{file.first, journal.first});
  std::string_view lines = journal.second;
  while (!lines.empty()) {
    const size_t end = std::min(lines.find('\n'), lines.size());
    JournalEntry entry;
    // A line cut short is not a whole JSON object: the change it began never happened.
    if (base::json::Decode(lines.substr(0, end), entry).ok()) {
      if (SimulatedAccount* a = s->account(entry.name)) {
        a->full_name = entry.full_name;
        a->flags = entry.flags;
      }
    }
    lines.remove_prefix(std::min(end + 1, lines.size()));
  }
  snapshot_ = std::move(s);
  return snapshot_.get();
}

// Inside a batch nobody else changes the files (the batch holds their lock), so looking once
// is enough; a change that did not reach them dropped the kept machine, which is read again.
base::Result<SimulatedAccounts::Snapshot*> SimulatedAccounts::machine() {
  if (batch_looked_ && snapshot_) return snapshot_.get();
  ORRA_ASSIGN_OR_RETURN(Snapshot * s, current());
  batch_looked_ = batch_depth_ > 0;
  return s;
}

base::Error SimulatedAccounts::save(Snapshot& s) {
  const uint64_t file_size = s.files.file ? s.files.file->size : 0;
  const uint64_t journal_size = s.files.journal ? s.files.journal->size : 0;
  std::string lines;
  if (!s.changedWhole) {
    for (size_t at : s.changedAccounts) {
      const SimulatedAccount& a = s.machine.accounts[at];
      // Each line starts on a line of its own, whatever a failed write left before it.
      lines += '\n';
      lines += base::json::Encode(JournalEntry{a.name, a.full_name, a.flags});
    }
  }
  s.changedWhole = false;
  s.changedAccounts.clear();
  if (lines.empty() || journal_size + lines.size() > std::max(file_size, kMinJournalLimit)) {
    ORRA_RETURN_IF_ERROR(rewrite(s.text()));
    // Stamps that cannot be had are unlike any files: the next look reads them again.
    s.files = stampsOf(path_, journal_).value_or(Stamps{});
    return {};
  }
  ORRA_ASSIGN_OR_RETURN(ScopedFd fd, OpenForAppend(journal_, 0600));
  ORRA_RETURN_IF_ERROR(WriteAll(fd.get(), lines, journal_));
  // The stamp of the very journal written (the file did not change), without another look.
  auto journal = GetFileStatus(fd.get(), journal_);
  ORRA_RETURN_IF_ERROR(fd.Close(journal_));
  s.files.journal = journal ? FileStamp(*journal) : FileStamp();
  return {};
}

template <typename Fn>
int SimulatedAccounts::edit(Op op, Fn&& fn) {
  if (base::Error e = failures_.Check(op); e.failed()) return e.Code().value_or(kStatusGenFailure);
  std::lock_guard guard(mutex_);
  auto lock = lockForCall();
  if (!lock) return kStatusGenFailure;
  int status = kStatusGenFailure;
  if (auto snapshot = machine()) {
    Snapshot& s = **snapshot;
    status = fn(s);
    if (s.changed()) {
      if (status == kStatusOk && save(s).failed()) status = kStatusGenFailure;
      // The kept machine must not run ahead of the files: unless they took the change, read
      // them again on the next call.
      if (status != kStatusOk) snapshot_.reset();
    }
  }
  if (*lock) (*lock)->Close().IgnoreError();
  return status;
}

int SimulatedAccounts::UserEnum(std::vector<std::string>* names) {
  return edit(Op::kUserEnum, [&](Snapshot& s) {
    names->clear();
    for (const auto& a : s.machine.accounts) {
      if (!a.system) names->push_back(a.name);
    }
    return kStatusOk;
  });
}

int SimulatedAccounts::UserGetInfo(std::string_view name, AccountInfo* info) {
  return edit(Op::kUserGetInfo, [&](Snapshot& s) {
    SimulatedAccount* a = nullptr;
    if (int status = s.find(name, &a); status != kStatusOk) return status;
    *info = AccountInfo{a->name, a->full_name, a->flags, a->system};
    return kStatusOk;
  });
}

int SimulatedAccounts::UserAdd(std::string_view name, std::string_view /*password*/) {
  return edit(Op::kUserAdd, [&](Snapshot& s) {
    if (CheckAccountName(name).failed()) return kStatusBadUsername;
    if (s.account(name) != nullptr) return kStatusUserExists;
    s.machine.accounts.push_back({std::string(name), "", kCreateFlags, false});
    s.namesChanged();
    return kStatusOk;
  });
}

int SimulatedAccounts::UserDel(std::string_view name) {
  return edit(Op::kUserDel, [&](Snapshot& s) {
    SimulatedAccount* a = nullptr;
    if (int status = s.find(name, &a); status != kStatusOk) return status;
    if (a->system) return kStatusAccessDenied;
    for (auto& g : s.machine.groups) {
      std::erase_if(g.members, [&](const std::string& member) { return EqualFold(member, name); });
    }
    s.machine.accounts.erase(s.machine.accounts.begin() + (a - s.machine.accounts.data()));
    s.namesChanged();
    return kStatusOk;
  });
}

int SimulatedAccounts::UserSetName(std::string_view name, std::string_view new_name) {
  return edit(Op::kUserSetName, [&](Snapshot& s) {
    SimulatedAccount* a = nullptr;
    if (int status = s.find(name, &a); status != kStatusOk) return status;
    if (a->system) return kStatusAccessDenied;
    if (CheckAccountName(new_name).failed()) return kStatusBadUsername;
    const SimulatedAccount* other = s.account(new_name);
    if (other != nullptr && other != a) return kStatusUserExists;
    for (auto& g : s.machine.groups) {
      for (auto& member : g.members) {
        if (EqualFold(member, name)) member = new_name;
      }
    }
    a->name = new_name;
    s.namesChanged();
    return kStatusOk;
  });
}

int SimulatedAccounts::UserSetFullName(std::string_view name, std::string_view full_name) {
  return edit(Op::kUserSetFullName, [&](Snapshot& s) {
    SimulatedAccount* a = nullptr;
    if (int status = s.find(name, &a); status != kStatusOk) return status;
    if (a->system) return kStatusAccessDenied;
    if (a->full_name != full_name) {
      a->full_name = full_name;
      s.accountChanged(*a);
    }
    return kStatusOk;
  });
}

int SimulatedAccounts::UserSetFlags(std::string_view name, uint32_t flags) {
  return edit(Op::kUserSetFlags, [&](Snapshot& s) {
    SimulatedAccount* a = nullptr;
    if (int status = s.find(name, &a); status != kStatusOk) return status;
    if (a->system) return kStatusAccessDenied;
    if (a->flags != flags) {
      a->flags = flags;
      s.accountChanged(*a);
    }
    return kStatusOk;
  });
}

int SimulatedAccounts::UserGetLocalGroups(std::string_view name, std::vector<std::string>* groups) {
  return edit(Op::kUserGetLocalGroups, [&](Snapshot& s) {
    SimulatedAccount* a = nullptr;
    if (int status = s.find(name, &a); status != kStatusOk) return status;
    groups->clear();
    for (const auto& g : s.machine.groups) {
      if (s.isMember(g, name)) groups->push_back(g.name);
    }
    return kStatusOk;
  });
}

int SimulatedAccounts::LocalGroupAddMember(std::string_view group, std::string_view member) {
  return edit(Op::kLocalGroupAddMember, [&](Snapshot& s) {
    std::string_view computer;
    const std::string_view name = memberAccount(member, &computer);
    SimulatedAccount* account = nullptr;
    if (!EqualFold(computer, s.machine.computer_name)) return kStatusNoSuchMember;
    if (int status = s.find(name, &account); status != kStatusOk) {
      return status == kStatusUserNotFound ? kStatusNoSuchMember : status;
    }
    if (account->system) return kStatusAccessDenied;
    auto g = findGroup(s.machine, group);
    if (g == s.machine.groups.end()) return kStatusGroupNotFound;
    if (s.isMember(*g, name)) return kStatusMemberInAlias;
    g->members.push_back(account->name);
    s.namesChanged();
    return kStatusOk;
  });
}

int SimulatedAccounts::LocalGroupDelMember(std::string_view group, std::string_view member) {
  return edit(Op::kLocalGroupDelMember, [&](Snapshot& s) {
    std::string_view computer;
    const std::string_view name = memberAccount(member, &computer);
    SimulatedAccount* account = nullptr;
    if (!EqualFold(computer, s.machine.computer_name)) return kStatusNoSuchMember;
    if (int status = s.find(name, &account); status != kStatusOk) {
      return status == kStatusUserNotFound ? kStatusNoSuchMember : status;
    }
    if (account->system) return kStatusAccessDenied;
    auto g = findGroup(s.machine, group);
    if (g == s.machine.groups.end()) return kStatusGroupNotFound;
    auto it = std::find_if(g->members.begin(), g->members.end(),
                           [&](const std::string& m) { return EqualFold(m, name); });
    if (it == g->members.end()) return kStatusMemberNotInAlias;
    g->members.erase(it);
    s.namesChanged();
    return kStatusOk;
  });
}

int SimulatedAccounts::LookupWellKnownGroup(WellKnownGroup group, std::string* name) {
  return edit(Op::kLookupWellKnownGroup, [&](Snapshot& s) {
    const std::string_view wanted =
        group == WellKnownGroup::kAdministrators ? "administrators" : "users";
    for (const auto& g : s.machine.groups) {
      if (g.well_known == wanted) {
        *name = g.name;
        return kStatusOk;
      }
    }
    return kStatusGroupNotFound;
  });
}

int SimulatedAccounts::GetComputerName(size_t capacity, std::string* name, size_t* required) {
  return edit(Op::kGetComputerName, [&](Snapshot& s) {
    const std::string& computer = s.machine.computer_name;
    if (computer.size() + 1 > capacity) {
      *required = computer.size() + 1;
      return kStatusMoreData;
    }
    *name = computer;
    return kStatusOk;
  });
}

int SimulatedAccounts::EnumSessions(std::vector<std::string>* session_ids) {
  return edit(Op::kEnumSessions, [&](Snapshot& s) {
    session_ids->clear();
    for (const auto& session : s.machine.sessions) session_ids->push_back(session.id);
    return kStatusOk;
  });
}

int SimulatedAccounts::QuerySessionUser(std::string_view session_id, std::string* user) {
  return edit(Op::kQuerySessionUser, [&](Snapshot& s) {
    for (const auto& session : s.machine.sessions) {
      if (session.id == session_id) {
        *user = session.user;
        return kStatusOk;
      }
    }
    return kStatusNotFound;
  });
}

int SimulatedAccounts::LogoffSession(std::string_view session_id) {
  return edit(Op::kLogoffSession, [&](Snapshot& s) {
    auto& sessions = s.machine.sessions;
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const SimulatedSession& session) {
      return session.id == session_id;
    });
    if (it == sessions.end()) return kStatusNotFound;
    sessions.erase(it);
    s.changedWhole = true;
    return kStatusOk;
  });
}

int SimulatedAccounts::UserEndProcesses(std::string_view name, bool* ended) {
  // A simulated account runs nothing beyond its sessions.
  return edit(Op::kUserEndProcesses, [&](Snapshot& s) {
    SimulatedAccount* a = nullptr;
    if (int status = s.find(name, &a); status != kStatusOk) return status;
    *ended = false;
    return kStatusOk;
  });
}

}  // namespace orra::platform
