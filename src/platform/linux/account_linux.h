#pragma once

// Local accounts on Linux. Reads parse passwd, group, shadow and login.defs under the prefix
// (no process per read); the parse is kept until inotify reports a change in the prefix's
// etc folder (looked at no more than once per kChangeCheckInterval), or until one of our own
// commands ran. Changes run the shadow-utils tools
// (useradd, usermod, userdel) with an argument vector, never a shell, and with `--prefix`
// when the prefix is not "/", so a throw-away copy of /etc can stand in for the machine's.
//
// The Windows concepts map to:
//   regular account   uid in UID_MIN..UID_MAX of login.defs, listed in passwd order
//   account names     found in any letter case (the account keeps its own spelling, which the
//                     tools are given); two accounts that differ only in case are ambiguous
//   rename            usermod -l; a home folder of the default form (HOME of default/useradd,
//                     a slash, the name) moves along, and a private group of the old name (the
//                     account's primary group) takes the new name. A user with processes is
//                     refused by usermod on the machine itself: kStatusBusy
//   administrators    the group that grants sudo: "sudo", else "wheel", else "admin"
//   users group       "users"
//   full name         the first GECOS field (the other fields are kept); ',' ':' '=' and
//                     control characters, which the field cannot hold, become spaces
//   disabled          account expiry in the past ("usermod -e 1", which blocks key logins
//                     too); enabling clears the expiry and nothing else
//   sessions          systemd-logind over D-Bus, else utmp with SIGHUP to the session leader
//                     while it still belongs to the session's user.
//                     Under another prefix only <prefix>/run/utmp is read, so a test never
//                     signs out a session of this machine.
//   other processes   logind's TerminateUser, then any process left with the account's uid;
//                     never under another prefix, whose uids are not this machine's
//   computer name     the host name

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/account_api.h"
#include "platform/new_account.h"

namespace orra::platform {

struct LinuxAccountsOptions {
  std::string prefix = "/";
  std::string tools_dir = "/usr/sbin";
};

class LinuxAccounts : public AccountApi {
 public:
  // How long a change made by another program may go unseen.
  static constexpr std::chrono::milliseconds kChangeCheckInterval = kForeignAccountChangeDelay;

  explicit LinuxAccounts(LinuxAccountsOptions options = {});
  ~LinuxAccounts() override;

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
  // A directory user's account with its own numbers (account_linux_new.cpp).
  int UserAddWithIds(const NewAccount& account);

  struct Snapshot;
  class Sessions;

 private:
  // The parsed files, re-read when they changed; null with the status when they cannot be read.
  std::shared_ptr<const Snapshot> current(int* status);
  // Runs a tool under the prefix; maps its exit to a status with `exit_status` pairs.
  int run(const std::string& tool, std::vector<std::string> args,
          std::initializer_list<std::pair<int, int>> exit_status, std::string_view input = {});
  // Where useradd puts home folders (HOME of <prefix>/etc/default/useradd, else /home).
  std::string homeBase();

  const LinuxAccountsOptions options_;
  const std::string etc_;
  std::mutex mu_;
  int inotify_fd_ = -1;
  bool dirty_ = true;
  std::chrono::steady_clock::time_point last_check_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::unique_ptr<Sessions> sessions_;
};

}  // namespace orra::platform
