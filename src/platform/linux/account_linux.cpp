#include "platform/linux/account_linux.h"

#include <crypt.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <span>
#include <unordered_map>

#include "base/text.h"
#include "platform/linux/account_sessions.h"

namespace orra::platform {
namespace {

constexpr uint32_t kDefaultUidMin = 1000;
constexpr uint32_t kDefaultUidMax = 60000;
// shadow-utils' exit codes that have a Windows status.
constexpr int kExitUserMissing = 6;
constexpr int kExitNameInUse = 9;

std::string joinPath(const std::string& prefix, std::string_view rest) {
  std::string out = prefix;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += rest;
  return out;
}

// errno of the failure, 0 when the file was read (a missing file reads as ENOENT).
int readWhole(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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

// Splits one record at ':' into at most `n` fields; the last keeps the rest.
size_t splitFields(std::string_view line, std::string_view* fields, size_t n) {
  size_t count = 0;
  while (count + 1 < n) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    fields[count++] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  fields[count++] = line;
  return count;
}

bool parseU32(std::string_view s, uint32_t* out) {
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

bool validFullName(std::string_view full_name) {
  return std::none_of(full_name.begin(), full_name.end(), [](unsigned char c) {
    return c < 0x20 || c == 0x7f || c == ':' || c == ',' || c == '=';
  });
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

struct LinuxAccounts::Snapshot {
  struct User {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string gecos;
  };
  struct Group {
    std::string name;
    uint32_t gid = 0;
    std::vector<std::string> members;
  };
  std::vector<User> users;
  std::unordered_map<std::string, size_t> user_index;
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_index;
  std::unordered_map<std::string, std::vector<size_t>> member_of;
  // shadow's expire and max fields by account.
  std::unordered_map<std::string, std::pair<std::string, std::string>> aging;
  bool shadow_readable = true;
  uint32_t uid_min = kDefaultUidMin;
  uint32_t uid_max = kDefaultUidMax;

  const User* user(std::string_view name) const {
    auto it = user_index.find(std::string(name));
    return it == user_index.end() ? nullptr : &users[it->second];
  }
  const Group* group(std::string_view name) const {
    auto it = group_index.find(std::string(name));
    return it == group_index.end() ? nullptr : &groups[it->second];
  }
  bool regular(const User& u) const { return u.uid >= uid_min && u.uid <= uid_max; }
  bool inList(const Group& g, std::string_view name) const {
    return std::find(g.members.begin(), g.members.end(), name) != g.members.end();
  }
  uint32_t flags(const std::string& name) const {
    uint32_t flags = kFlagNormalAccount;
    auto it = aging.find(name);
    if (it == aging.end()) return flags | kFlagDontExpirePasswd;
    const auto& [expire, max] = it->second;
    uint32_t days = 0;
    if (max.empty() || (parseU32(max, &days) && days >= 99999)) flags |= kFlagDontExpirePasswd;
    const auto today = static_cast<uint32_t>(std::time(nullptr) / 86400);
    if (parseU32(expire, &days) && days <= today) flags |= kFlagAccountDisable;
    return flags;
  }
};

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
  if (inotify_fd_ < 0) {
    dirty_ = true;  // nothing tells us about changes: read every time
  } else {
    alignas(inotify_event) char buf[4096];
    while (::read(inotify_fd_, buf, sizeof buf) > 0) dirty_ = true;
  }
  if (!dirty_ && snapshot_) return snapshot_;

  auto snap = std::make_shared<Snapshot>();
  std::string text;
  if (int err = readWhole(etc_ + "/passwd", &text); err != 0) {
    ReportAccountFailuref("read {}/passwd: {}", etc_, std::strerror(err));
    *status = kStatusGenFailure;
    return nullptr;
  }
  forEachLine(text, [&](std::string_view line) {
    std::string_view f[7];
    if (splitFields(line, f, 7) != 7 || f[0].empty()) return;
    Snapshot::User u{std::string(f[0]), 0, 0, std::string(f[4])};
    if (!parseU32(f[2], &u.uid) || !parseU32(f[3], &u.gid)) return;
    snap->user_index.emplace(u.name, snap->users.size());
    snap->users.push_back(std::move(u));
  });
  if (int err = readWhole(etc_ + "/group", &text); err != 0) {
    ReportAccountFailuref("read {}/group: {}", etc_, std::strerror(err));
    *status = kStatusGenFailure;
    return nullptr;
  }
  forEachLine(text, [&](std::string_view line) {
    std::string_view f[4];
    if (splitFields(line, f, 4) != 4 || f[0].empty()) return;
    Snapshot::Group g{std::string(f[0]), 0, {}};
    if (!parseU32(f[2], &g.gid)) return;
    const size_t index = snap->groups.size();
    if (!f[3].empty()) {
      for (auto& m : base::Split(f[3], ",")) {
        if (m.empty()) continue;
        snap->member_of[m].push_back(index);
        g.members.push_back(std::move(m));
      }
    }
    snap->group_index.emplace(g.name, index);
    snap->groups.push_back(std::move(g));
  });
  if (int err = readWhole(etc_ + "/shadow", &text); err == 0) {
    forEachLine(text, [&](std::string_view line) {
      std::string_view f[9];
      if (splitFields(line, f, 9) < 8) return;
      snap->aging.emplace(std::string(f[0]), std::pair(std::string(f[7]), std::string(f[4])));
    });
  } else if (err != ENOENT) {
    snap->shadow_readable = false;
  }
  if (readWhole(etc_ + "/login.defs", &text) == 0) {
    forEachLine(text, [&](std::string_view line) {
      line = base::TrimSpace(line);
      const size_t space = line.find_first_of(" \t");
      if (space == std::string_view::npos || line.front() == '#') return;
      const std::string_view key = line.substr(0, space);
      const std::string_view value = base::TrimSpace(line.substr(space));
      if (key == "UID_MIN") parseU32(value, &snap->uid_min);
      if (key == "UID_MAX") parseU32(value, &snap->uid_max);
    });
  }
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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang_env[] = "LC_ALL=C";
  char* envp[] = {path_env, lang_env, nullptr};

  int in_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return kStatusGenFailure;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return kStatusGenFailure;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int spawn_err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(err_pipe[1]);
  {
    std::lock_guard lock(mu_);
    dirty_ = true;  // whatever happened, the next read looks again
  }
  if (spawn_err != 0) {
    ::close(in_pipe[1]);
    ::close(err_pipe[0]);
    ReportAccountFailuref("run {}: {}", path, std::strerror(spawn_err));
    return kStatusGenFailure;
  }
  // Small inputs fit in the pipe; a tool that exits early just makes the write fail.
  if (!input.empty()) {
    [[maybe_unused]] ssize_t n = ::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  std::string errors;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (errors.size() < 4096) errors.append(buf, static_cast<size_t>(n));
  }
  ::close(err_pipe[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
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

int LinuxAccounts::checkChangeable(const Snapshot& snap, std::string_view name) {
  if (CheckAccountName(name).failed()) return kStatusBadUsername;
  const Snapshot::User* u = snap.user(name);
  if (u == nullptr) return kStatusUserNotFound;
  return snap.regular(*u) ? kStatusOk : kStatusAccessDenied;
}

int LinuxAccounts::UserEnum(std::vector<std::string>* names) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  names->clear();
  for (const auto& u : snap->users) {
    if (snap->regular(u)) names->push_back(u.name);
  }
  return kStatusOk;
}

int LinuxAccounts::UserGetInfo(std::string_view name, AccountInfo* info) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = snap->user(name);
  if (u == nullptr) return kStatusUserNotFound;
  if (!snap->shadow_readable) return kStatusAccessDenied;
  info->name = u->name;
  info->full_name = u->gecos.substr(0, u->gecos.find(','));
  info->flags = snap->flags(u->name);
  info->system = !snap->regular(*u);
  return kStatusOk;
}

int LinuxAccounts::UserAdd(std::string_view name, std::string_view password) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  if (CheckAccountName(name).failed()) return kStatusBadUsername;
  if (snap->user(name) != nullptr) return kStatusUserExists;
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
  if (status = checkChangeable(*snap, name); status != kStatusOk) return status;
  return run("userdel", {"--", std::string(name)}, {{kExitUserMissing, kStatusUserNotFound}});
}

int LinuxAccounts::UserSetName(std::string_view name, std::string_view new_name) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  if (status = checkChangeable(*snap, name); status != kStatusOk) return status;
  if (CheckAccountName(new_name).failed()) return kStatusBadUsername;
  if (snap->user(new_name) != nullptr) return kStatusUserExists;
  return run("usermod", {"-l", std::string(new_name), "--", std::string(name)},
             {{kExitUserMissing, kStatusUserNotFound}, {kExitNameInUse, kStatusUserExists}});
}

int LinuxAccounts::UserSetFullName(std::string_view name, std::string_view full_name) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  if (status = checkChangeable(*snap, name); status != kStatusOk) return status;
  if (!validFullName(full_name)) return kStatusInvalidParameter;
  const std::string& gecos = snap->user(name)->gecos;
  const size_t comma = gecos.find(',');
  std::string updated(full_name);
  if (comma != std::string::npos) updated += gecos.substr(comma);
  if (updated == gecos) return kStatusOk;
  return run("usermod", {"-c", updated, "--", std::string(name)},
             {{kExitUserMissing, kStatusUserNotFound}});
}

int LinuxAccounts::UserSetFlags(std::string_view name, uint32_t flags) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  if (status = checkChangeable(*snap, name); status != kStatusOk) return status;
  if (!snap->shadow_readable) return kStatusAccessDenied;
  const uint32_t changed = flags ^ snap->flags(std::string(name));
  // Only the disabled state has a Linux form; the other bits describe the account.
  if ((changed & ~kFlagAccountDisable) != 0) return kStatusInvalidParameter;
  if (changed == 0) return kStatusOk;
  const bool disable = (flags & kFlagAccountDisable) != 0;
  return run("usermod", {"-e", disable ? "1" : "", "--", std::string(name)},
             {{kExitUserMissing, kStatusUserNotFound}});
}

int LinuxAccounts::UserGetLocalGroups(std::string_view name, std::vector<std::string>* groups) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const Snapshot::User* u = snap->user(name);
  if (u == nullptr) return kStatusUserNotFound;
  groups->clear();
  for (const auto& g : snap->groups) {
    if (g.gid == u->gid) groups->push_back(g.name);
  }
  if (auto it = snap->member_of.find(u->name); it != snap->member_of.end()) {
    for (size_t index : it->second) {
      const std::string& g = snap->groups[index].name;
      if (std::find(groups->begin(), groups->end(), g) == groups->end()) groups->push_back(g);
    }
  }
  return kStatusOk;
}

int LinuxAccounts::LocalGroupAddMember(std::string_view group, std::string_view member) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const std::string_view name = memberAccount(member);
  if (status = checkChangeable(*snap, name); status != kStatusOk) {
    return status == kStatusUserNotFound ? kStatusNoSuchMember : status;
  }
  const Snapshot::Group* g = snap->group(group);
  if (g == nullptr) return kStatusGroupNotFound;
  if (snap->inList(*g, name) || snap->user(name)->gid == g->gid) return kStatusMemberInAlias;
  return run("usermod", {"-a", "-G", g->name, "--", std::string(name)},
             {{kExitUserMissing, kStatusNoSuchMember}});
}

int LinuxAccounts::LocalGroupDelMember(std::string_view group, std::string_view member) {
  int status = kStatusOk;
  auto snap = current(&status);
  if (!snap) return status;
  const std::string_view name = memberAccount(member);
  if (status = checkChangeable(*snap, name); status != kStatusOk) {
    return status == kStatusUserNotFound ? kStatusNoSuchMember : status;
  }
  const Snapshot::Group* g = snap->group(group);
  if (g == nullptr) return kStatusGroupNotFound;
  if (!snap->inList(*g, name)) {
    // A primary group cannot be left without changing the account's group itself.
    return snap->user(name)->gid == g->gid ? kStatusAccessDenied : kStatusMemberNotInAlias;
  }
  return run("usermod", {"-r", "-G", g->name, "--", std::string(name)},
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
  return sessions_->Logoff(session_id);
}

AccountApi& LiveAccountApi() {
  static LinuxAccounts* live = new LinuxAccounts();  // lives as long as the process
  return *live;
}

}  // namespace orra::platform
