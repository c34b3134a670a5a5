#include "platform/simulated/simulated_accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;
using ::orra::base::testing::IsOk;

constexpr uint32_t kRegular = 0x10201;

class MachineDir {
 public:
  const std::string& dir() const { return folder_.path(); }
  std::string path() const { return folder_.File("machine.json"); }
  std::string journal() const { return path() + ".journal"; }

 private:
  base::testing::TempFolder folder_{"orra-simulated"};
};

SimulatedMachine machineWith(const std::vector<std::string>& names) {
  SimulatedMachine machine = SimulatedMachine::WithBuiltinGroups();
  for (const std::string& name : names) {
    machine.accounts.push_back({name, "", kRegular, false});
    machine.groups[1].members.push_back(name);
  }
  return machine;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The full name, or "<status N>" when the account cannot be read.
std::string fullName(SimulatedAccounts& api, std::string_view name) {
  AccountInfo info;
  const int status = api.UserGetInfo(name, &info);
  return status == kStatusOk ? info.full_name : "<status " + std::to_string(status) + ">";
}

std::string notFound() { return "<status " + std::to_string(kStatusUserNotFound) + ">"; }

// A reader keeps the machine between calls; whoever changes the files next, it must see.
TEST(SimulatedAccountsTest, SeesChangesMadeByOthers) {
  const auto withAliceNamed = [](const std::string& full_name) {
    SimulatedMachine machine = machineWith({"alice"});
    machine.accounts[0].full_name = full_name;
    return machine;
  };
  const auto rewriteInPlace = [&](const MachineDir& d, const std::string& full_name) {
    std::ofstream(d.path(), std::ios::trunc) << base::json::Encode(withAliceNamed(full_name));
  };
  struct Case {
    const char* what;
    std::function<void(const MachineDir&)> change;
    std::string want;  // alice's full name afterwards
  };
  const std::vector<Case> cases = {
      {"another instance's change of one account",
       [](const MachineDir& d) {
         EXPECT_EQ(SimulatedAccounts(d.path()).UserSetFullName("alice", "Journaled"), kStatusOk);
       },
       "Journaled"},
      {"another instance's replacement of the whole machine",
       [&](const MachineDir& d) {
         EXPECT_THAT(SimulatedAccounts(d.path()).Store(withAliceNamed("Stored")), IsOk());
       },
       "Stored"},
      {"the file rewritten in place at another size",
       [&](const MachineDir& d) { rewriteInPlace(d, "Much longer"); }, "Much longer"},
      // Same file, same size: only its times tell; a restored backup keeps an older one.
      {"the file rewritten in place at the same size, its time set back",
       [&](const MachineDir& d) {
         const auto before = fs::last_write_time(d.path());
         rewriteInPlace(d, "Change");
         fs::last_write_time(d.path(), before - std::chrono::hours(1));
       },
       "Change"},
      {"the file removed", [](const MachineDir& d) { fs::remove(d.path()); }, notFound()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineDir d;
    ASSERT_THAT(SimulatedAccounts(d.path()).Store(withAliceNamed("Before")), IsOk());
    SimulatedAccounts reader(d.path());
    ASSERT_EQ(fullName(reader, "alice"), "Before");
    c.change(d);
    EXPECT_EQ(fullName(reader, "alice"), c.want);
  }
}

// Whether another program could take the files' lock now.
bool lockIsFree(const MachineDir& d) {
  return LockFile(d.path() + ".lock", std::chrono::nanoseconds(0), base::Error::New("busy"))
      .has_value();
}

// A batch keeps other programs out from its first call to the end of its outermost pair, its
// changes reach the files at once, and their changes are seen from the first call after it,
// also when the batch itself was the last to write the journal.
TEST(SimulatedAccountsTest, BatchHoldsTheFilesUntilItsEnd) {
  MachineDir d;
  ASSERT_THAT(SimulatedAccounts(d.path()).Store(machineWith({"alice", "bob"})), IsOk());
  SimulatedAccounts api(d.path());
  SimulatedAccounts other(d.path());
  {
    ScopedBatch outer(api);
    EXPECT_TRUE(lockIsFree(d));  // nothing asked yet
    EXPECT_EQ(fullName(api, "alice"), "");
    {
      ScopedBatch inner(api);
      ASSERT_EQ(api.UserSetFullName("alice", "Mine"), kStatusOk);
    }
    EXPECT_FALSE(lockIsFree(d));
    ASSERT_EQ(api.UserSetFlags("bob", kRegular | kFlagAccountDisable), kStatusOk);
    EXPECT_FALSE(lockIsFree(d));
  }
  EXPECT_TRUE(lockIsFree(d));
  EXPECT_EQ(fullName(other, "alice"), "Mine");
  ASSERT_EQ(other.UserSetFullName("bob", "Theirs"), kStatusOk);
  EXPECT_EQ(fullName(api, "bob"), "Theirs");
  AccountInfo bob;
  ASSERT_EQ(api.UserGetInfo("bob", &bob), kStatusOk);
  EXPECT_EQ(bob.flags, kRegular | kFlagAccountDisable);
}

// A write that fails part-way leaves the kept machine and the files telling the same story:
// the change did not happen, for this instance and for a fresh one, and a later change is kept.
TEST(SimulatedAccountsTest, FailedWriteLeavesKeptMachineAndFilesAgreeing) {
  struct Case {
    const char* what;
    size_t after_bytes;  // written before the disk is full
    std::function<int(SimulatedAccounts&)> op;
  };
  const std::vector<Case> cases = {
      {"a journal line cut short", 12,
       [](SimulatedAccounts& api) { return api.UserSetFullName("alice", "Half Written"); }},
      {"a rewrite of the whole file", 40,
       [](SimulatedAccounts& api) { return api.UserAdd("bob", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineDir d;
    SimulatedAccounts api(d.path());
    ASSERT_THAT(api.Store(machineWith({"alice"})), IsOk());
    ASSERT_EQ(fullName(api, "alice"), "");
    {
      ScopedWriteFaultForTesting full(d.dir(), c.after_bytes, ENOSPC);
      EXPECT_EQ(c.op(api), kStatusGenFailure);
    }
    SimulatedAccounts fresh(d.path());
    for (SimulatedAccounts* reader : {&api, &fresh}) {
      EXPECT_EQ(fullName(*reader, "alice"), "");
      EXPECT_EQ(fullName(*reader, "bob"), notFound());
    }
    ASSERT_EQ(api.UserSetFullName("alice", "After"), kStatusOk);
    EXPECT_EQ(fullName(fresh, "alice"), "After");
    EXPECT_EQ(fullName(*std::make_unique<SimulatedAccounts>(d.path()), "alice"), "After");
    for (const auto& e : fs::directory_iterator(d.dir())) {
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr(".tmp-")));
    }
  }
}

// Changes of single accounts go to the journal; a change of sessions rewrites the file with
// them, byte for byte what encoding the machine gives, and clears the journal.
TEST(SimulatedAccountsTest, RewriteKeepsJournaledChanges) {
  MachineDir d;
  SimulatedAccounts api(d.path());
  SimulatedMachine machine = machineWith({"alice", "bob"});
  machine.sessions = {{"1", "alice"}, {"2", "bob"}};
  ASSERT_THAT(api.Store(machine), IsOk());
  ASSERT_EQ(api.LogoffSession("2"), kStatusOk);  // the kept machine now has encoded accounts
  const std::string file_before = readBytes(d.path());

  ASSERT_EQ(api.UserSetFullName("alice", "Alice A"), kStatusOk);
  ASSERT_EQ(api.UserSetFlags("bob", kRegular | kFlagAccountDisable), kStatusOk);
  EXPECT_EQ(readBytes(d.path()), file_before);
  EXPECT_TRUE(fs::exists(d.journal()));

  ASSERT_EQ(api.LogoffSession("1"), kStatusOk);
  EXPECT_FALSE(fs::exists(d.journal()));
  auto stored = SimulatedAccounts(d.path()).Load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(readBytes(d.path()), base::json::Encode(*stored));
  ASSERT_EQ(stored->accounts.size(), 2u);
  EXPECT_EQ(stored->accounts[0].full_name, "Alice A");
  EXPECT_EQ(stored->accounts[1].flags, kRegular | kFlagAccountDisable);
  EXPECT_TRUE(stored->sessions.empty());
  EXPECT_EQ(GetFileStatus(d.path())->mode, 0600u);
}

// A journal left beside a rewritten file (its removal failed once) changes nothing when read
// again, and the journal never grows much past the file's size.
TEST(SimulatedAccountsTest, JournalIsSafeToReplayAndStaysSmall) {
  MachineDir d;
  SimulatedAccounts api(d.path());
  ASSERT_THAT(api.Store(machineWith({"alice", "bob"})), IsOk());
  ASSERT_EQ(api.UserSetFullName("alice", "First"), kStatusOk);
  ASSERT_EQ(api.UserSetFlags("bob", kRegular | kFlagAccountDisable), kStatusOk);
  ASSERT_EQ(api.UserSetFlags("bob", kRegular), kStatusOk);
  const std::string journal = readBytes(d.journal());
  ASSERT_EQ(api.UserSetName("alice", "alicia"), kStatusOk);
  ASSERT_EQ(api.UserSetFullName("alicia", "Second"), kStatusOk);
  ASSERT_EQ(api.UserDel("bob"), kStatusOk);
  const std::string file = readBytes(d.path());
  ASSERT_THAT(ReplaceFile(d.journal(), journal), IsOk());

  auto machine = SimulatedAccounts(d.path()).Load();
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ(base::json::Encode(*machine), file);

  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(api.UserSetFullName("alicia", "Name " + std::to_string(i)), kStatusOk);
  }
  EXPECT_LE(fs::file_size(d.journal()), 64 * 1024u);
  SimulatedAccounts fresh(d.path());
  EXPECT_EQ(fullName(fresh, "alicia"), "Name 2999");
}

}  // namespace
}  // namespace orra::platform
