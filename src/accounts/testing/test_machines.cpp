/*
 * Provides two test machines behind TestMachine. One is simulated, over SimulatedMachineFile. The
 * other writes passwd, group, shadow, gshadow and login.defs under a prefix folder and opens the
 * "linux:" backend there, with links to the real shadow-utils. The Linux checks read those files
 * directly as colon-separated text, so they see what the tools wrote rather than what the backend
 * reports. Linux sessions are forked processes running under the user's uid, plus a utmp record
 * under the prefix. MachineKinds pairs each kind with a function saying why it cannot run, or
 * empty when it can.
 */
#include "accounts/testing/test_machines.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "accounts/user.h"

namespace orra::accounts::testing {
namespace {

using std::filesystem::perms;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& text, perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  // The temporary stream is closed at the end of the previous statement, so the mode is set on the
  // finished file.
  std::filesystem::permissions(path, mode);
}

// The colon-separated fields of the line of `name` in an account file; empty without one.
std::vector<std::string> record(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Matching "name:" keeps a short name such as "al" from matching the line of "alice".
    if (!line.starts_with(name + ":")) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    // getline yields no field after a final colon, so one is added. For example, "sudo:x:27:"
    // gives four fields with an empty member list, which the size checks in Find rely on.
    if (line.back() == ':') fields.emplace_back();
    return fields;
  }
  return {};
}

bool listed(const std::string& members, const std::string& name) {
  std::istringstream parts(members);
  for (std::string member; std::getline(parts, member, ',');) {
    // Members are compared exactly, one comma-separated entry at a time.
    if (member == name) return true;
  }
  return false;
}

}  // namespace

// ---- simulated ----

void SimulatedTestMachine::AddAccount(const std::string& name, Group group, bool enabled) {
  // Any other group value gives an empty name, which joins the account to no named group.
  const char* group_name = group == Group::kAdministrators ? "Administrators"
                           : group == Group::kUsers        ? "Users"
                                                           : "";
  file_.AddAccount(name, group_name,
                   enabled ? kRegularFlags : kRegularFlags | platform::kFlagAccountDisable);
}

void SimulatedTestMachine::AddSession(const std::string& user) {
  // Session ids are 1, 2, 3 and so on, from the counter.
  file_.AddSession(std::to_string(++sessions_), user);
}

bool SimulatedTestMachine::HasSession(const std::string& user) {
  for (const auto& s : file_.Load().sessions) {
    if (SameUsername(s.user, user)) return true;
  }
  return false;
}

void SimulatedTestMachine::RenameBusyOnce() {
  // Arms the simulated backend so that one later rename fails with a busy status.
  file_.api().failures().FailOnce(platform::SimulatedAccounts::Op::kUserSetName,
                                  base::Error::WithCode(platform::kStatusBusy, "busy"));
}

std::optional<TestMachine::Account> SimulatedTestMachine::Find(const std::string& name) {
  auto account = file_.Find(name);
  if (!account) return std::nullopt;
  const auto member = [&](const char* group) {
    for (const std::string& m : file_.Members(group)) {
      if (SameUsername(m, name)) return true;
    }
    return false;
  };
  // An account counts as enabled while the disable flag is clear.
  return Account{account->full_name, (account->flags & platform::kFlagAccountDisable) == 0,
                 member("Administrators"), member("Users")};
}

// ---- Linux ----

std::string LinuxTestMachine::Unavailable() {
  // The real tools in /usr/sbin must be executable, since the prefix only links to them.
  for (const char* tool : {"useradd", "usermod", "userdel", "groupmod"}) {
    if (::access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0) {
      return "shadow-utils (useradd, usermod, userdel, groupmod) are not installed";
    }
  }
  if (geteuid() != 0) return "shadow-utils refuse to change account files unless run as root";
  return "";
}

LinuxTestMachine::LinuxTestMachine() {
  for (const char* dir : {"/etc", "/etc/default", "/run", "/home"}) {
    std::filesystem::create_directories(prefix_ + dir);
  }
  std::filesystem::create_directories(tools_);
  // Links instead of copies, so RenameBusyOnce can swap usermod alone for a script.
  for (const char* tool : {"useradd", "usermod", "userdel", "groupmod", "chpasswd"}) {
    std::filesystem::create_symlink(std::string("/usr/sbin/") + tool, tools_ + "/" + tool);
  }
  const perms world =
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const perms owner = perms::owner_read | perms::owner_write;
  writeFile(file("passwd"),
            "root:x:0:0:root:/root:/bin/bash\n"
            "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
            world);
  // sudo and users are the groups Find reads for administrator and user membership.
  writeFile(file("group"), "root:x:0:\ndaemon:x:1:\nsudo:x:27:\nusers:x:100:\nnogroup:x:65534:\n",
            world);
  writeFile(file("shadow"),
            "root:*:20000:0:99999:7:::\ndaemon:*:20000:0:99999:7:::\n"
            "nobody:*:20000:0:99999:7:::\n",
            owner);
  writeFile(file("gshadow"), "root:*::\ndaemon:*::\nsudo:*::\nusers:*::\nnogroup:*::\n", owner);
  writeFile(file("login.defs"),
            "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\nUSERGROUPS_ENAB yes\n",
            world);
  writeFile(file("default/useradd"), "HOME=/home\n", world);
  auto backend = platform::OpenAccountBackend("linux:" + prefix_, tools_);
  // Throws because a constructor cannot use ASSERT; a backend that is missing counts as failure
  // too.
  if (!backend || !*backend)
    throw std::runtime_error("cannot open the Linux backend on " + prefix_);
  accounts_ = std::move(*backend);
}

LinuxTestMachine::~LinuxTestMachine() {
  // The backend is released before the session processes are killed and reaped.
  accounts_.reset();
  for (pid_t pid : sessions_) {
    if (pid <= 0) continue;  // reaped already; kill(0) would reach the whole process group
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

void LinuxTestMachine::append(const std::string& name, const std::string& line) {
  std::ofstream(file(name), std::ios::app) << line << "\n";
}

void LinuxTestMachine::addMember(const std::string& group, const std::string& name) {
  std::istringstream lines(readFile(file("group")));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // The first member follows the final colon directly, and later ones take a comma: "sudo:x:27:"
    // becomes "sudo:x:27:bob", then "sudo:x:27:bob,eve".
    if (line.starts_with(group + ":")) line += (line.back() == ':' ? "" : ",") + name;
    out += line + "\n";
  }
  writeFile(file("group"), out,
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

void LinuxTestMachine::AddAccount(const std::string& name, Group group, bool enabled) {
  // One counter gives both the uid and the gid of the account's own group.
  const std::string id = std::to_string(next_uid_++);
  append("passwd", name + ":x:" + id + ":" + id + "::/home/" + name + ":/bin/sh");
  // When disabled, the expiry field holds day 1, which Find treats as already past; enabled
  // accounts leave it empty.
  append("shadow", name + ":!:20000:0:99999:7::" + (enabled ? "" : "1") + ":");
  append("group", name + ":x:" + id + ":");
  append("gshadow", name + ":!::");
  std::filesystem::create_directories(prefix_ + "/home/" + name);
  if (group == Group::kAdministrators) addMember("sudo", name);
  if (group == Group::kUsers) addMember("users", name);
  // Seen by the backend once its change check comes round.
  std::this_thread::sleep_for(2 * platform::kForeignAccountChangeDelay);
}

void LinuxTestMachine::AddSystemAccount(const std::string& name) {
  // Every system account gets uid and gid 999 and a nologin shell, with no group lines of its own.
  append("passwd", name + ":x:999:999::/var/lib/" + name + ":/usr/sbin/nologin");
  append("shadow", name + ":*:20000:0:99999:7:::");
  std::this_thread::sleep_for(2 * platform::kForeignAccountChangeDelay);
}

void LinuxTestMachine::AddSession(const std::string& user) {
  // Fields 2 and 3 of the passwd record are the uid and gid the session must run under.
  const auto fields = record(readFile(file("passwd")), user);
  ASSERT_GE(fields.size(), 4u) << user;
  const uid_t uid = static_cast<uid_t>(std::stoul(fields[2]));
  const gid_t gid = static_cast<gid_t>(std::stoul(fields[3]));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The session's leader runs as its user, as login or sshd would leave it.
    close(ready[0]);
    // Groups and gid are dropped before the uid, because a process that is no longer root cannot
    // change them afterwards.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    close(ready[1]);  // tells the test it runs as the user now
    // Waits until the destructor kills it.
    for (;;) pause();
  }
  sessions_.push_back(pid);
  close(ready[1]);
  char byte;
  // End of file once the leader has dropped to the user (or died).
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  utmpx entry{};
  entry.ut_type = USER_PROCESS;
  entry.ut_pid = pid;
  std::strncpy(entry.ut_user, user.c_str(), sizeof entry.ut_user);
  std::strncpy(entry.ut_line, "pts/9", sizeof entry.ut_line);
  // The record goes to the utmp under the prefix, not the system's.
  std::ofstream(prefix_ + "/run/utmp", std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(&entry), sizeof entry);
}

bool LinuxTestMachine::HasSession(const std::string& user) {
  const auto fields = record(readFile(file("passwd")), user);
  if (fields.size() < 4) return false;
  const uid_t uid = static_cast<uid_t>(std::stoul(fields[2]));
  bool running = false;
  // A session counts only while its process lives and runs under the user's uid. Ended children
  // are reaped here and marked 0, so they are skipped from then on.
  for (pid_t& pid : sessions_) {
    if (pid == 0) continue;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;  // ended and reaped
      continue;
    }
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nUid:\t");
    // An offset of 6 skips "\nUid:\t", and stoul reads the first number, the real uid.
    if (at != std::string::npos && std::stoul(status.substr(at + 6)) == uid) running = true;
  }
  return running;
}

std::optional<TestMachine::Account> LinuxTestMachine::Find(const std::string& name) {
  const auto passwd = record(readFile(file("passwd")), name);
  if (passwd.size() < 7) return std::nullopt;
  const auto shadow = record(readFile(file("shadow")), name);
  const std::string group_text = readFile(file("group"));
  const auto sudo = record(group_text, "sudo");
  const auto users = record(group_text, "users");
  Account account;
  // The full name is the comment field up to its first comma.
  account.full_name = passwd[4].substr(0, passwd[4].find(','));
  // Today as a day count since the epoch, the unit of the shadow expiry field.
  const long today = static_cast<long>(std::time(nullptr) / 86400);
  // Traced: an expiry of "1" is not later than today, so the account is disabled; no expiry field,
  // or an empty one, means enabled.
  account.enabled = shadow.size() < 8 || shadow[7].empty() || std::stol(shadow[7]) > today;
  // Four fields means the member list exists, even when it is empty.
  account.administrator = sudo.size() == 4 && listed(sudo[3], name);
  account.user = users.size() == 4 && listed(users[3], name);
  return account;
}

std::string LinuxTestMachine::State() {
  std::string all;
  // The four files joined together, to compare before and after an operation.
  for (const char* name : {"passwd", "group", "shadow", "gshadow"}) all += readFile(file(name));
  return all;
}

void LinuxTestMachine::RenameBusyOnce() {
  const std::string path = tools_ + "/usermod";
  // The symlink is removed first; writing through it would overwrite the real usermod.
  std::filesystem::remove(path);
  // The first call with -l (a rename) leaves a marker file, prints a busy message and exits 8.
  // Every later call runs the real usermod.
  writeFile(path,
            "#!/bin/sh\n"
            "case \" $* \" in *\" -l \"*)\n"
            "  if [ ! -e \"" +
                tools_ +
                "/busy-done\" ]; then\n"
                "    : > \"" +
                tools_ +
                "/busy-done\"\n"
                "    echo \"usermod: user is currently used by process 4242\" >&2\n"
                "    exit 8\n"
                "  fi;;\n"
                "esac\n"
                "exec /usr/sbin/usermod \"$@\"\n",
            perms::owner_all);
}

bool LinuxTestMachine::HomeExists(const std::string& name) {
  // The home folder is looked for under the prefix, not on this machine.
  return std::filesystem::is_directory(prefix_ + "/home/" + name);
}

std::string LinuxTestMachine::PrimaryGroup(const std::string& name) {
  const auto passwd = record(readFile(file("passwd")), name);
  if (passwd.size() < 4) return "";
  std::istringstream lines(readFile(file("group")));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream parts(line);
    std::string group, password, gid;
    std::getline(parts, group, ':');
    std::getline(parts, password, ':');
    std::getline(parts, gid, ':');
    // Returns the first group whose third field equals the gid in the user's passwd record.
    if (gid == passwd[3]) return group;
  }
  return "";
}

std::vector<MachineKind> MachineKinds() {
  // An empty string from the third member means the kind can run; the simulated kind always can.
  return {
      {"Simulated", [] { return std::make_unique<SimulatedTestMachine>(); },
       [] { return std::string(); }},
      {"Linux", [] { return std::make_unique<LinuxTestMachine>(); },
       &LinuxTestMachine::Unavailable},
  };
}

}  // namespace orra::accounts::testing
