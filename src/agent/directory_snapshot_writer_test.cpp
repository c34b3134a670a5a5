/*
 * Tests DirectorySnapshotWriter over a real DirectoryUsers, with the uid allocations and the
 * snapshot kept in a temporary folder. The fixture's callbacks read its members, so a test flips
 * settings_, ready_ or stored_ between refreshes. Each refresh uses a fresh writer, whose written_
 * is empty, so the file's contents come from that refresh alone.
 */
#include "agent/directory_snapshot_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "platform/testing/scoped_umask.h"

namespace orra::agent {
namespace {

namespace fs = std::filesystem;
using ::orra::base::testing::IsOk;

// A stored user with the status "Active".
accounts::UserCtx record(std::string id, std::string name) {
  accounts::UserCtx u;
  u.UserID = std::move(id);
  u.Username = std::move(name);
  u.UserStatus = "Active";
  return u;
}

class DirectorySnapshotWriterTest : public ::testing::Test {
 protected:
  // Directory sign-in on, with uids drawn from 70000 to 70009.
  void SetUp() override {
    settings_.enabled = true;
    settings_.first = 70000;
    settings_.last = 70009;
  }

  DirectorySnapshotWriter writer(accounts::DirectoryUsers& users) {
    return DirectorySnapshotWriter({
        .users = users,
        .store_ready = [this] { return ready_; },
        .stored_users = [this] { return stored_; },
        .path = snapshot().string(),
    });
  }
  // The machine has one local user name, carol, and its other id sets are empty.
  accounts::DirectoryUsers users() {
    return accounts::DirectoryUsers({
        .settings = [this] { return settings_; },
        .local_ids =
            [] {
              return accounts::LocalIds{{"carol"}, {}, {}, {}};
            },
        .allocations_path = (folder_ / "uid_allocations").string(),
    });
  }
  fs::path snapshot() const { return folder_ / "directory-users"; }
  std::string read() const {
    std::ostringstream text;
    text << std::ifstream(snapshot()).rdbuf();
    return text.str();
  }

  base::testing::TempFolder temp_{"orra-snapshot"};
  const fs::path folder_ = temp_.path();
  accounts::DirectorySignin settings_;
  bool ready_ = true;
  std::vector<accounts::UserCtx> stored_ = {record("u1", "zoe"), record("u2", "carol")};
};

// zoe takes the first uid, 70000, and carol is left out as a local account. The 0644 mode must
// hold even though the umask is 077.
TEST_F(DirectorySnapshotWriterTest, WritesTheDirectoryUsersWorldReadableUnderAnOwnerOnlyUmask) {
  platform::testing::ScopedUmask owner_only(077);
  auto view = users();
  ASSERT_THAT(writer(view).Refresh(), IsOk());
  EXPECT_EQ(read(), "zoe:70000:70000::/home/zoe:/bin/bash\n") << "carol has a local account";
  struct stat st {};
  ASSERT_EQ(stat(snapshot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "every program that looks a user up reads it";
  EXPECT_FALSE(fs::exists(snapshot().string() + ".new"));
}

// Lookups keep answering while the agent cannot read its store; the feature turned off empties
// the snapshot at once.
TEST_F(DirectorySnapshotWriterTest, KeepsTheLastSnapshotUntilTheStoreCanBeReadAndEmptiesItWhenOff) {
  {
    // Braces end each view and writer before the next state change.
    auto view = users();
    ASSERT_THAT(writer(view).Refresh(), IsOk());
  }
  const std::string before = read();
  // With the store not ready, Refresh returns before planning, so the file is unchanged even
  // though stored_ is now empty.
  ready_ = false;
  stored_.clear();
  {
    auto view = users();
    ASSERT_THAT(writer(view).Refresh(), IsOk());
    EXPECT_EQ(read(), before);
  }
  // Off, with the file still present: the empty plan is written, so the file becomes "".
  settings_.enabled = false;
  auto view = users();
  ASSERT_THAT(writer(view).Refresh(), IsOk());
  EXPECT_EQ(read(), "");

  // With the folder gone there is no snapshot to empty, so Refresh writes nothing and succeeds.
  fs::remove_all(folder_);
  auto off = users();
  EXPECT_THAT(writer(off).Refresh(), IsOk()) << "off, and nothing to empty: nothing written";
  EXPECT_FALSE(fs::exists(snapshot()));
}

TEST_F(DirectorySnapshotWriterTest, AStoreThatFailsLeavesTheSnapshotAlone) {
  {
    auto view = users();
    ASSERT_THAT(writer(view).Refresh(), IsOk());
  }
  const std::string before = read();
  auto view = users();
  // The store is ready but its read fails; the error must reach the caller and the file stay as it
  // was.
  DirectorySnapshotWriter failing({
      .users = view,
      .store_ready = [] { return true; },
      .stored_users = []() -> base::Result<std::vector<accounts::UserCtx>> {
        return base::Fail(base::Error::New("database is locked"));
      },
      .path = snapshot().string(),
  });
  EXPECT_FALSE(failing.Refresh().ok());
  EXPECT_EQ(read(), before);
}

}  // namespace
}  // namespace orra::agent
