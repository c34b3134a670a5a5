#pragma once

// The machines the account logic is tested on, behind one face: the simulated machine, and a
// throw-away Linux /etc changed by the real shadow-utils (never this machine's accounts).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/testing/simulated_machine.h"
#include "base/testing/temp_folder.h"
#include "platform/account_api.h"

namespace orra::accounts::testing {

enum class Group { kNone, kAdministrators, kUsers };

class TestMachine {
 public:
  struct Account {
    std::string full_name;
    bool enabled = true;
    bool administrator = false;  // a member of the administrators group
    bool user = false;           // a member of the users group
  };

  virtual ~TestMachine() = default;
  virtual platform::AccountApi& api() = 0;
  // Staged behind the backend's back, as an administrator would have made it.
  virtual void AddAccount(const std::string& name, Group group = Group::kNone,
                          bool enabled = true) = 0;
  virtual void AddSession(const std::string& user) = 0;
  virtual bool HasSession(const std::string& user) = 0;
  // The account of exactly this spelling, as the machine holds it.
  virtual std::optional<Account> Find(const std::string& name) = 0;
  // Every byte the machine keeps, to show that nothing changed.
  virtual std::string State() = 0;
  // The next rename is refused as a rename of a user who still runs a process is.
  virtual void RenameBusyOnce() = 0;
};

class SimulatedTestMachine : public TestMachine {
 public:
  platform::AccountApi& api() override { return file_.api(); }
  void AddAccount(const std::string& name, Group group, bool enabled) override;
  void AddSession(const std::string& user) override;
  bool HasSession(const std::string& user) override;
  std::optional<Account> Find(const std::string& name) override;
  std::string State() override { return file_.Bytes(); }
  void RenameBusyOnce() override;

  SimulatedMachineFile& file() { return file_; }

 private:
  SimulatedMachineFile file_;
  int sessions_ = 0;
};

// root, daemon and nobody, the sudo and users groups, default home folders under <prefix>/home.
// A session is a process of the account's uid (forked; the backend needs root to run the
// tools anyway) listed in <prefix>/run/utmp.
class LinuxTestMachine : public TestMachine {
 public:
  // Why the real tools cannot run here, or empty.
  static std::string Unavailable();

  LinuxTestMachine();
  ~LinuxTestMachine() override;

  platform::AccountApi& api() override { return *accounts_; }
  void AddAccount(const std::string& name, Group group, bool enabled) override;
  void AddSession(const std::string& user) override;
  bool HasSession(const std::string& user) override;
  std::optional<Account> Find(const std::string& name) override;
  std::string State() override;

  const std::string& prefix() const { return prefix_; }
  void AddSystemAccount(const std::string& name);
  // A usermod on the tool path that exits 8 at the next rename, as the real one does on the
  // machine itself for a user who runs a process.
  void RenameBusyOnce() override;
  bool HomeExists(const std::string& name);
  // The name of the group whose gid is the account's primary gid.
  std::string PrimaryGroup(const std::string& name);

 private:
  std::string file(const std::string& name) const { return prefix_ + "/etc/" + name; }
  void append(const std::string& name, const std::string& line);
  void addMember(const std::string& group, const std::string& name);

  base::testing::TempFolder folder_{"orra-linux"};
  const std::string prefix_ = folder_.File("root");
  const std::string tools_ = folder_.File("tools");
  uid_t next_uid_ = 1000;
  std::vector<pid_t> sessions_;
  std::unique_ptr<platform::AccountApi> accounts_;
};

struct MachineKind {
  std::string name;
  std::function<std::unique_ptr<TestMachine>()> make;
  std::function<std::string()> unavailable;
};

// The simulated machine and the Linux one.
std::vector<MachineKind> MachineKinds();

}  // namespace orra::accounts::testing
