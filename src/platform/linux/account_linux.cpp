#include "platform/linux/account_linux.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "base/text.h"
#include "platform/colon_records.h"
#include "platform/file_system.h"
#include "platform/linux/account_sessions.h"
#include "platform/linux/subprocess.h"
#include "platform/system_account.h"

namespace orra::platform {
namespace {

// shadow-utils' exit codes that have a Windows status.
constexpr int kExitUserMissing = 6;
constexpr int kExitUserBusy = 8;
constexpr int kExitNameInUse = 9;
constexpr std::string_view kDefaultHomeBase = "/home";

std::string joinPath(const std::string& prefix, std::string_view rest) {
  std::string out = prefix;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += rest;
  return out;
}

// errno of the failure, 0 when the file was read (a missing file reads as ENOENT).
int readWhole(const std::string& path, std::string* out) {
  auto text = ReadFile(path);
  if (!text) return text.error().Code().value_or(EIO);
  *out = std::move(*text);
  return 0;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

// Decimal digits only, as the account files write numbers.
bool parseU32(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// Account and group names are short; a folded 64x64-bit multiply per 8-byte word hashes them
// in a few instructions where the general string hash spends tens, and every input bit
// reaches the low bits the tables index by.
struct NameHash {
  size_t operator()(std::string_view s) const {
    uint64_t h = s.size();
    size_t at = 0;
    for (; at + 8 <= s.size(); at += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + at, 8);
      h = mix(h ^ word);
    }
    return mix(h ^ tail(s.data() + at, s.size() - at));
  }
  // The last 0 to 7 bytes as one word, read with fixed-size loads that compile to moves.
  static uint64_t tail(const char* p, size_t n) {
    const auto load32 = [](const char* at) {
      uint32_t word;
      std::memcpy(&word, at, 4);
      return uint64_t{word};
    };
    if (n >= 4) return load32(p) << 32 | load32(p + n - 4);
    if (n == 0) return 0;
    const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    return byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1);
  }
  static uint64_t mix(uint64_t h) {
    const unsigned __int128 product = static_cast<unsigned __int128>(h) * 0x9e3779b97f4a7c15ULL;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }
};

// What the first GECOS field can hold of a full name: ',' ends the field, ':' the record, '='
// starts the key=value form some tools read, and control characters break the line. Each
// becomes a space; runs of spaces become one and the ends are trimmed ("Last, First" gives
// "Last First").
std::string gecosFullName(std::string_view full_name) {
  std::string out;
  out.reserve(full_name.size());
  for (const unsigned char c : full_name) {
    const bool space = c < 0x20 || c == 0x7f || c == ':' || c == ',' || c == '=' || c == ' ';
    if (!space) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The account part of "computer\name".
std::string_view memberAccount(std::string_view member) {
  const size_t slash = member.rfind('\\');
  return slash == std::string_view::npos ? member : member.substr(slash + 1);
}

// A salted hash in the system's default crypt method; empty when hashing failed.
std::string hashPassword(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  auto data = std::make_unique<crypt_data>();
  const std::string text(password);
  const char* hashed = crypt_rn(text.c_str(), salt, data.get(), sizeof *data);
  std::string out = hashed != nullptr && hashed[0] != '*' ? hashed : "";
  explicit_bzero(data.get(), sizeof *data);
  return out;
}

}  // namespace

// Views into the file texts it holds; built once per change of the files.
struct LinuxAccounts::Snapshot {
  struct User {
    std::string_view name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string_view gecos;
    std::string_view home;
    std::string_view folded;   // the name under AccountNameKey
    bool fold_shared = false;  // another account has the same folded name
    bool has_shadow = false;
    std::string_view expire;  // shadow's fields
    std::string_view max_days;
  };
  struct Group {
    std::string_view name;
    uint32_t gid = 0;
    std::string_view members;  // the file's comma-separated list, read where needed
  };
  // Calls fn(member) for each non-empty name of a group's member list, while fn returns true.
  template <typename Fn>
  static void forEachMember(std::string_view list, Fn&& fn) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view member = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!member.empty() && !fn(member)) return;
    }
  }
  std::string passwd_text, group_text, shadow_text;
  std::string folded_text;  // the folded names that differ from the names themselves
  // Open-addressing tables of indexes: one allocation each, so the parse stays near the cost
  // of reading the files.
  template <typename Key, typename KeyOf, typename Hash = std::hash<Key>>
  class Table {
   public:
    void build(size_t count, KeyOf key_of) {
      key_of_ = key_of;
      size_t size = 16;
      while (size < count * 2) size <<= 1;
      slots_.assign(size, kEmpty);
      for (uint32_t i = 0; i < count; ++i) {
        size_t slot = Hash()(key_of_(i)) & (size - 1);
        for (; slots_[slot] != kEmpty; slot = (slot + 1) & (size - 1)) {
          if (key_of_(slots_[slot]) == key_of_(i)) break;  // the first of a key wins
        }
        if (slots_[slot] == kEmpty) slots_[slot] = i;
      }
    }
    std::optional<uint32_t> find(Key key) const {
      if (slots_.empty()) return std::nullopt;
      const size_t mask = slots_.size() - 1;
      for (size_t slot = Hash()(key) & mask; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
        if (key_of_(slots_[slot]) == key) return slots_[slot];
      }
      return std::nullopt;
    }

   private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    std::vector<uint32_t> slots_;
    KeyOf key_of_;
  };
  struct UserName {
    const Snapshot* snap;
    std::string_view operator()(uint32_t i) const { return snap->users[i].name; }
  };
  struct UserFolded {
    const Snapshot* snap;
    std::string_view operator()(uint32_t i) const { return snap->users[i].folded; }
  };
  struct GroupName {
    const Snapshot* snap;
    std::string_view operator()(uint32_t i) const { return snap->groups[i].name; }
  };
  struct GroupId {
    const Snapshot* snap;
    uint32_t operator()(uint32_t i) const { return snap->groups[i].gid; }
  };

  std::vector<User> users;
  Table<std::string_view, UserName, NameHash> user_index;
  Table<std::string_view, UserFolded, NameHash> folded_index;
  std::vector<Group> groups;
  Table<std::string_view, GroupName, NameHash> group_index;
  Table<uint32_t, GroupId> gid_index;
  // The groups that list each account as a member, in the file's order: those of user u are
  // member_groups[member_start[u], member_start[u + 1]).
  std::vector<uint32_t> member_start;
  std::vector<uint32_t> member_groups;

  // Groups the (user, group) pairs by user in one counting pass, each user's groups kept in
  // the order they came (the file's), without sorting.
  void indexMemberships(const std::vector<std::pair<uint32_t, uint32_t>>& memberships) {
    member_start.assign(users.size() + 1, 0);
    for (const auto& m : memberships) ++member_start[m.first + 1];
    for (size_t u = 0; u < users.size(); ++u) member_start[u + 1] += member_start[u];
    member_groups.resize(memberships.size());
    std::vector<uint32_t> next(member_start.begin(), member_start.end() - 1);
    for (const auto& [user, group] : memberships) member_groups[next[user]++] = group;
  }
  bool shadow_readable = true;
  RegularUidRange uid_range;

  const User* user(std::string_view name) const {
    auto i = user_index.find(name);
    return i ? &users[*i] : nullptr;
  }
  // Indexes the names as AccountNameKey folds them, marking names that several accounts share.
  // Most names are lower-case ASCII already and are their own key.
  void indexFolded() {
    std::vector<std::pair<size_t, size_t>> spans(users.size(), {SIZE_MAX, 0});
    for (size_t i = 0; i < users.size(); ++i) {
      const std::string_view name = users[i].name;
      const bool own_key = std::none_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) & 0x80) != 0;
      });
      if (own_key) continue;
      const std::string key = AccountNameKey(name);
      spans[i] = {folded_text.size(), key.size()};
      folded_text += key;
    }
    for (size_t i = 0; i < users.size(); ++i) {
      users[i].folded = spans[i].first == SIZE_MAX
                            ? users[i].name
                            : std::string_view(folded_text).substr(spans[i].first, spans[i].second);
    }
    folded_index.build(users.size(), {this});
    for (size_t i = 0; i < users.size(); ++i) {
      const uint32_t first = *folded_index.find(users[i].folded);
      if (first != i) users[first].fold_shared = users[i].fold_shared = true;
    }
  }
  // The one account that `name` names, in any letter case: kStatusUserNotFound without one,
  // kStatusDupName when accounts that differ only in case share the name.
  int find(std::string_view name, const User** out) const {
    const User* u = user(name);
    if (u == nullptr) {
      auto i = folded_index.find(AccountNameKey(name));
      if (!i) return kStatusUserNotFound;
      u = &users[*i];
    }
    if (u->fold_shared) return kStatusDupName;
    *out = u;
    return kStatusOk;
  }
  const Group* group(std::string_view name) const {
    auto i = group_index.find(name);
    return i ? &groups[*i] : nullptr;
  }
  bool regular(const User& u) const { return !IsSystemUid(u.uid, uid_range); }
  bool inList(const Group& g, std::string_view name) const {
    bool found = false;
    forEachMember(g.members, [&](std::string_view member) { return !(found = member == name); });
    return found;
  }
  static uint32_t flags(const User& u) {
    uint32_t flags = kFlagNormalAccount;
    if (!u.has_shadow) return flags | kFlagDontExpirePasswd;
    uint32_t days = 0;
    if (u.max_days.empty() || (parseU32(u.max_days, &days) && days >= 99999)) {
      flags |= kFlagDontExpirePasswd;
    }
    const auto today = static_cast<uint32_t>(std::time(nullptr) / 86400);
    if (parseU32(u.expire, &days) && days <= today) flags |= kFlagAccountDisable;
    return flags;
  }
};

namespace {

// Refuses bad names, missing, ambiguous and system accounts before any command runs; gives the
// account `name` stands for.
int checkChangeable(const LinuxAccounts::Snapshot& snap, std::string_view name,
                    const LinuxAccounts::Snapshot::User** user) {
  if (CheckAccountName(name).failed()) return kStatusBadUsername;
  if (int status = snap.find(name, user); status != kStatusOk) return status;
  return snap.regular(**user) ? kStatusOk : kStatusAccessDenied;
}

}  // namespace

LinuxAccounts::LinuxAccounts(LinuxAccountsOptions options)
    : options_(std::move(options)), etc_(joinPath(options_.prefix, "/etc")) {
  // The tools replace the files by rename, so the folder is watched, not the files.
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ >= 0 &&
      inotify_add_watch(inotify_fd_, etc_.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY) < 0) {
    ::close(inotify_fd_);
    inotify_fd_ = -1;
  }
  sessions_ = Sessions::New(options_.prefix);
}

LinuxAccounts::~LinuxAccounts() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

std::shared_ptr<const LinuxAccounts::Snapshot> LinuxAccounts::current(int* status) {
  std::lock_guard lock(mu_);
  // Another program's change is looked for at most once per interval, so a run of reads costs
  // no system call each; our own commands mark the parse stale at once.
  const auto now = std::chrono::steady_clock::now();
  if (inotify_fd_ < 0) {
    dirty_ = true;  // nothing tells us about changes: read every time
  } else if (now - last_check_ >= kChangeCheckInterval) {
    last_check_ = now;
    alignas(inotify_event) char buf[4096];
    while (::read(inotify_fd_, buf, sizeof buf) > 0) dirty_ = true;
  }
  if (!dirty_ && snapshot_) return snapshot_;

  auto snap = std::make_shared<Snapshot>();
  if (int err = readWhole(etc_ + "/passwd", &snap->passwd_text); err != 0) {
    ReportAccountFailuref("read {}/passwd: {}", etc_, std::strerror(err));
    *status = kStatusGenFailure;
    return nullptr;
  }
  // A record is rarely shorter than 24 bytes: room for every line without a counting pass.
  const auto lines = [](const std::string& text) { return text.size() / 24 + 1; };
  snap->users.reserve(lines(snap->passwd_text));
  ForEachColonRecord<7>(snap->passwd_text, [&](const std::string_view* f, size_t count) {
    if (count != 7 || f[0].empty()) return;
    Snapshot::User u;
    u.name = f[0];
    u.gecos = f[4];
    u.home = f[5];
    if (!parseU32(f[2], &u.uid) || !parseU32(f[3], &u.gid)) return;
    snap->users.push_back(u);
  });
  snap->user_index.build(snap->users.size(), {snap.get()});
  snap->indexFolded();
  if (int err = readWhole(etc_ + "/group", &snap->group_text); err != 0) {
    ReportAccountFailuref("read {}/group: {}", etc_, std::strerror(err));
    *status = kStatusGenFailure;
    return nullptr;
  }
  snap->groups.reserve(lines(snap->group_text));
  std::vector<std::pair<uint32_t, uint32_t>> memberships;  // (user, group), in group order
  ForEachColonRecord<4>(snap->group_text, [&](const std::string_view* f, size_t count) {
    if (count != 4 || f[0].empty()) return;
    Snapshot::Group g;
    g.name = f[0];
    if (!parseU32(f[2], &g.gid)) return;
    const auto index = static_cast<uint32_t>(snap->groups.size());
    g.members = f[3];
    Snapshot::forEachMember(g.members, [&](std::string_view member) {
      if (auto user = snap->user_index.find(member)) memberships.emplace_back(*user, index);
      return true;
    });
    snap->groups.push_back(g);
  });
  snap->group_index.build(snap->groups.size(), {snap.get()});
  snap->gid_index.build(snap->groups.size(), {snap.get()});
  snap->indexMemberships(memberships);
  if (int err = readWhole(etc_ + "/shadow", &snap->shadow_text); err == 0) {
    ForEachColonRecord<9>(snap->shadow_text, [&](const std::string_view* f, size_t count) {
      if (count < 8) return;
      if (auto i = snap->user_index.find(f[0])) {
        Snapshot::User& u = snap->users[*i];
        u.has_shadow = true;
        u.max_days = f[4];
        u.expire = f[7];
      }
    });
  } else if (err != ENOENT) {
    snap->shadow_readable = false;
  }
  std::string text;
  if (readWhole(etc_ + "/login.defs", &text) == 0) snap->uid_range = ParseRegularUidRange(text);
  snapshot_ = std::move(snap);
  dirty_ = false;
  return snapshot_;
}

int LinuxAccounts::run(const std::string& tool, std::vector<std::string> args,
                       std::initializer_list<std::pair<int, int>> exit_status,
                       std::string_view input) {
  if (options_.prefix != "/") {
    args.insert(args.begin(), {"--prefix", options_.prefix});
  }
  const std::string path = options_.tools_dir + "/" + tool;
  args.insert(args.begin(), path);
  auto child = StartSubprocess({.program = path,
                                .argv = std::move(args),
                                .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"},
                                .pipe_input = true,
                                .discard_output = true,
                                .capture_errors = true});
  {
    std::lock_guard lock(mu_);
    dirty_ = true;  // whatever happened, the next read looks again
  }
  if (!child) {
    ReportAccountFailuref("run {}: {}", tool, child.error());
    return kStatusGenFailure;
  }
  // Small inputs fit in the pipe; a tool that exits early just makes the write fail.
  if (!input.empty()) (void)WriteAll(child->input().get(), input, tool);
  child->input().reset();
  std::string errors = ReadAll(child->errors().get(), tool).value_or("");
  errors.resize(std::min<size_t>(errors.size(), 4096));
  const int wstatus = child->Wait();
  std::lock_guard lock(mu_);
  dirty_ = true;
  if (!WIFEXITED(wstatus)) {
    ReportAccountFailuref("{} did not exit normally", tool);
    return kStatusGenFailure;
  }
  const int code = WEXITSTATUS(wstatus);
  if (code == 0) return kStatusOk;
  for (const auto& [exit, status] : exit_status) {
    if (exit == code) return status;
  }
  ReportAccountFailuref("{} exited with {}: {}", tool, code, base::TrimSpace(errors));
  return kStatusGenFailure;
}

int LinuxAccounts::UserEnum(std::vector<std::string>* names) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  names->clear();
  for (const auto& u : snap->users) {
    if (snap->regular(u)) names->emplace_back(u.name);
  }
  return kStatusOk;
}

int LinuxAccounts::UserGetInfo(std::string_view name, AccountInfo* info) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = snap->find(name, &u); status != kStatusOk) return status;
  if (!snap->shadow_readable) return kStatusAccessDenied;
  info->name = u->name;
  info->full_name = u->gecos.substr(0, u->gecos.find(','));
  info->flags = Snapshot::flags(*u);
  info->system = !snap->regular(*u);
  return kStatusOk;
}

int LinuxAccounts::UserAdd(std::string_view name, std::string_view password) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  if (CheckAccountName(name).failed()) return kStatusBadUsername;
  const Snapshot::User* taken = nullptr;
  if (snap->find(name, &taken) != kStatusUserNotFound) return kStatusUserExists;
  std::string hashed;
  if (!password.empty()) {
    hashed = hashPassword(password);
    if (hashed.empty()) return kStatusGenFailure;
  }
  // A home folder only on the real machine; a throw-away prefix gets none.
  std::vector<std::string> args = {options_.prefix == "/" ? "-m" : "-M", "--", std::string(name)};
  // Under a throw-away prefix the hash may go on the command line; on the machine it goes
  // through chpasswd's standard input, where other users cannot read it.
  if (!hashed.empty() && options_.prefix != "/") args.insert(args.begin(), {"-p", hashed});
  status = run("useradd", std::move(args), {{kExitNameInUse, kStatusUserExists}});
  if (status != kStatusOk || hashed.empty() || options_.prefix != "/") return status;
  std::string line = std::string(name) + ":" + hashed + "\n";
  status = run("chpasswd", {"-e"}, {}, line);
  explicit_bzero(line.data(), line.size());
  return status;
}

int LinuxAccounts::UserDel(std::string_view name) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = checkChangeable(*snap, name, &u); status != kStatusOk) return status;
  return run("userdel", {"--", std::string(u->name)}, {{kExitUserMissing, kStatusUserNotFound}});
}

std::string LinuxAccounts::homeBase() {
  std::string text;
  std::string base(kDefaultHomeBase);
  if (readWhole(etc_ + "/default/useradd", &text) != 0) return base;
  forEachLine(text, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.starts_with("HOME=") && line.size() > 5) base = line.substr(5);
  });
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

int LinuxAccounts::UserSetName(std::string_view name, std::string_view new_name) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = checkChangeable(*snap, name, &u); status != kStatusOk) return status;
  if (CheckAccountName(new_name).failed()) return kStatusBadUsername;
  const Snapshot::User* other = nullptr;
  if (int found = snap->find(new_name, &other); found == kStatusDupName || other != nullptr) {
    if (other != u) return kStatusUserExists;  // a change of letter case alone is allowed
  }
  const std::string old_name(u->name);
  std::vector<std::string> args = {"-l", std::string(new_name)};
  // A home folder of the default form follows the name; one chosen by hand stays.
  const std::string base = homeBase();
  if (u->home == base + "/" + old_name) {
    args.insert(args.end(), {"-d", base + "/" + std::string(new_name), "-m"});
  }
  args.insert(args.end(), {"--", old_name});
  // usermod refuses (8) while the account runs any process; the caller ends them first.
  status = run("usermod", std::move(args),
               {{kExitUserMissing, kStatusUserNotFound},
                {kExitNameInUse, kStatusUserExists},
                {kExitUserBusy, kStatusBusy}});
  if (status != kStatusOk) return status;
  // The account's private group follows its name. The account is renamed already, so a group
  // that keeps the old name is only reported.
  const Snapshot::Group* g = snap->group(old_name);
  if (g != nullptr && g->gid == u->gid && snap->group(new_name) == nullptr &&
      run("groupmod", {"-n", std::string(new_name), "--", old_name}, {}) != kStatusOk) {
    ReportAccountFailuref("the private group {} keeps its name", old_name);
  }
  return kStatusOk;
}

int LinuxAccounts::UserSetFullName(std::string_view name, std::string_view full_name) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = checkChangeable(*snap, name, &u); status != kStatusOk) return status;
  const std::string_view gecos = u->gecos;
  const size_t comma = gecos.find(',');
  std::string updated = gecosFullName(full_name);
  if (comma != std::string::npos) updated += gecos.substr(comma);
  if (updated == gecos) return kStatusOk;
  return run("usermod", {"-c", updated, "--", std::string(u->name)},
             {{kExitUserMissing, kStatusUserNotFound}});
}

int LinuxAccounts::UserSetFlags(std::string_view name, uint32_t flags) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = checkChangeable(*snap, name, &u); status != kStatusOk) return status;
  if (!snap->shadow_readable) return kStatusAccessDenied;
  const uint32_t changed = flags ^ Snapshot::flags(*u);
  // Only the disabled state has a Linux form; the other bits describe the account.
  if ((changed & ~kFlagAccountDisable) != 0) return kStatusInvalidParameter;
  if (changed == 0) return kStatusOk;
  const bool disable = (flags & kFlagAccountDisable) != 0;
  return run("usermod", {"-e", disable ? "1" : "", "--", std::string(u->name)},
             {{kExitUserMissing, kStatusUserNotFound}});
}

int LinuxAccounts::UserGetLocalGroups(std::string_view name, std::vector<std::string>* groups) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = snap->find(name, &u); status != kStatusOk) return status;
  groups->clear();
  if (auto index = snap->gid_index.find(u->gid)) {
    groups->emplace_back(snap->groups[*index].name);
  }
  const auto user = static_cast<uint32_t>(u - snap->users.data());
  for (uint32_t i = snap->member_start[user]; i < snap->member_start[user + 1]; ++i) {
    const std::string_view g = snap->groups[snap->member_groups[i]].name;
    if (std::find(groups->begin(), groups->end(), g) == groups->end()) groups->emplace_back(g);
  }
  return kStatusOk;
}

int LinuxAccounts::LocalGroupAddMember(std::string_view group, std::string_view member) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = checkChangeable(*snap, memberAccount(member), &u); status != kStatusOk) {
    return status == kStatusUserNotFound ? kStatusNoSuchMember : status;
  }
  const Snapshot::Group* g = snap->group(group);
  if (g == nullptr) return kStatusGroupNotFound;
  if (snap->inList(*g, u->name) || u->gid == g->gid) return kStatusMemberInAlias;
  return run("usermod", {"-a", "-G", std::string(g->name), "--", std::string(u->name)},
             {{kExitUserMissing, kStatusNoSuchMember}});
}

int LinuxAccounts::LocalGroupDelMember(std::string_view group, std::string_view member) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = checkChangeable(*snap, memberAccount(member), &u); status != kStatusOk) {
    return status == kStatusUserNotFound ? kStatusNoSuchMember : status;
  }
  const Snapshot::Group* g = snap->group(group);
  if (g == nullptr) return kStatusGroupNotFound;
  if (!snap->inList(*g, u->name)) {
    // A primary group cannot be left without changing the account's group itself.
    return u->gid == g->gid ? kStatusAccessDenied : kStatusMemberNotInAlias;
  }
  return run("usermod", {"-r", "-G", std::string(g->name), "--", std::string(u->name)},
             {{kExitUserMissing, kStatusNoSuchMember}});
}

int LinuxAccounts::LookupWellKnownGroup(WellKnownGroup group, std::string* name) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  static constexpr std::string_view kAdmins[] = {"sudo", "wheel", "admin"};
  static constexpr std::string_view kUsers[] = {"users"};
  std::span<const std::string_view> candidates = group == WellKnownGroup::kAdministrators
                                                     ? std::span<const std::string_view>(kAdmins)
                                                     : std::span<const std::string_view>(kUsers);
  for (std::string_view candidate : candidates) {
    if (snap->group(candidate) != nullptr) {
      *name = candidate;
      return kStatusOk;
    }
  }
  return kStatusGroupNotFound;
}

int LinuxAccounts::GetComputerName(size_t capacity, std::string* name, size_t* required) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return kStatusGenFailure;
  const size_t length = std::strlen(host);
  if (length + 1 > capacity) {
    *required = length + 1;
    return kStatusMoreData;
  }
  *name = host;
  return kStatusOk;
}

int LinuxAccounts::EnumSessions(std::vector<std::string>* session_ids) {
  return sessions_->Enum(session_ids);
}

int LinuxAccounts::QuerySessionUser(std::string_view session_id, std::string* user) {
  return sessions_->User(session_id, user);
}

int LinuxAccounts::LogoffSession(std::string_view session_id) {
  std::string user;
  if (int status = sessions_->User(session_id, &user); status != kStatusOk) return status;
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  // The session's process is signalled only while it still belongs to the session's user.
  const Snapshot::User* u = snap->user(user);
  if (u == nullptr) return kStatusNotFound;
  return sessions_->Logoff(session_id, u->uid);
}

int LinuxAccounts::UserEndProcesses(std::string_view name, bool* ended) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = nullptr;
  if (status = checkChangeable(*snap, name, &u); status != kStatusOk) return status;
  return sessions_->EndUser(u->uid, ended);
}

AccountApi& LiveAccountApi() {
  static LinuxAccounts* live = new LinuxAccounts();  // lives as long as the process
  return *live;
}

}  // namespace orra::platform
