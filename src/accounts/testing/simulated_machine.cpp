/*
 * Keeps a simulated machine in machine.json inside a throw-away folder. Each helper loads the
 * whole machine, edits it, and stores it back, so every change goes through the file and is
 * visible through api(). Load and store failures are reported as non-fatal test failures, so a
 * test carries on and shows further mismatches.
 */
#include "accounts/testing/simulated_machine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace orra::accounts::testing {

// folder_ is declared before api_, so its path exists when api_ is built.
SimulatedMachineFile::SimulatedMachineFile() : api_(folder_.File("machine.json")) {
  Store(platform::SimulatedMachine::WithBuiltinGroups());
}

platform::SimulatedMachine SimulatedMachineFile::Load() {
  auto machine = api_.Load();
  EXPECT_TRUE(machine.has_value()) << machine.error().Text();
  // On a failed load an empty machine is returned, so callers keep running after the failure is
  // recorded.
  return machine ? *machine : platform::SimulatedMachine{};
}

void SimulatedMachineFile::Store(const platform::SimulatedMachine& machine) {
  base::Error err = api_.Store(machine);
  EXPECT_TRUE(err.ok()) << err.Text();
}

void SimulatedMachineFile::AddAccount(const std::string& name, const std::string& group,
                                      uint32_t flags) {
  auto machine = Load();
  machine.accounts.push_back({name, "", flags, false});
  for (auto& g : machine.groups) {
    // The account joins every group whose name equals `group` exactly.
    if (g.name == group) g.members.push_back(name);
  }
  Store(machine);
}

void SimulatedMachineFile::AddSession(const std::string& id, const std::string& user) {
  auto machine = Load();
  machine.sessions.push_back({id, user});
  Store(machine);
}

std::string SimulatedMachineFile::Bytes() const {
  std::string out;
  // The journal beside the file holds changes too.
  for (const std::string& path : {api_.path(), api_.path() + ".journal"}) {
    std::ifstream in(path, std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The NUL separates the two files, so content moving from one to the other still changes the
    // bytes; a file that cannot be opened adds nothing.
    out += '\0';
  }
  return out;
}

std::optional<platform::SimulatedAccount> SimulatedMachineFile::Find(const std::string& name) {
  for (const auto& a : Load().accounts) {
    // Returns the first account whose name is an exact, case-sensitive match.
    if (a.name == name) return a;
  }
  return std::nullopt;
}

std::vector<std::string> SimulatedMachineFile::Members(const std::string& group) {
  for (const auto& g : Load().groups) {
    if (g.name == group) return g.members;
  }
  return {};
}

}  // namespace orra::accounts::testing
