#pragma once

// A simulated machine in a throw-away folder, for tests of the account logic.

#include <optional>
#include <string>
#include <vector>

#include "platform/fake/simulated_accounts.h"

namespace orra::accounts::testing {

inline constexpr uint32_t kRegularFlags = 0x10201;  // normal account, password never expires

class SimulatedMachineFile {
 public:
  // Starts with the built-in groups under their English names and no accounts.
  SimulatedMachineFile();
  ~SimulatedMachineFile();
  SimulatedMachineFile(const SimulatedMachineFile&) = delete;
  SimulatedMachineFile& operator=(const SimulatedMachineFile&) = delete;

  platform::fake::SimulatedAccounts& api() { return api_; }
  const std::string& dir() const { return dir_; }

  platform::fake::SimulatedMachine Load();
  void Store(const platform::fake::SimulatedMachine& machine);
  // Adds a regular account, optionally into the named group.
  void AddAccount(const std::string& name, const std::string& group = "",
                  uint32_t flags = kRegularFlags);
  void AddSession(const std::string& id, const std::string& user);
  // The bytes of the file and its journal, to show that nothing changed.
  std::string Bytes() const;

  std::optional<platform::fake::SimulatedAccount> Find(const std::string& name);
  std::vector<std::string> Members(const std::string& group);

 private:
  std::string dir_;
  platform::fake::SimulatedAccounts api_;
};

}  // namespace orra::accounts::testing
