#pragma once

// A simulated machine in a throw-away folder, for tests of the account logic.

#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "platform/simulated/simulated_accounts.h"

namespace orra::accounts::testing {

inline constexpr uint32_t kRegularFlags = 0x10201;  // normal account, password never expires

class SimulatedMachineFile {
 public:
  // Starts with the built-in groups under their English names and no accounts.
  SimulatedMachineFile();
  SimulatedMachineFile(const SimulatedMachineFile&) = delete;
  SimulatedMachineFile& operator=(const SimulatedMachineFile&) = delete;

  platform::SimulatedAccounts& api() { return api_; }
  const std::string& dir() const { return folder_.path(); }

  platform::SimulatedMachine Load();
  void Store(const platform::SimulatedMachine& machine);
  // Adds a regular account, optionally into the named group.
  void AddAccount(const std::string& name, const std::string& group = "",
                  uint32_t flags = kRegularFlags);
  void AddSession(const std::string& id, const std::string& user);
  // The bytes of the file and its journal, to show that nothing changed.
  std::string Bytes() const;

  std::optional<platform::SimulatedAccount> Find(const std::string& name);
  std::vector<std::string> Members(const std::string& group);

 private:
  base::testing::TempFolder folder_{"orra-accounts"};
  platform::SimulatedAccounts api_;
};

}  // namespace orra::accounts::testing
