/*
 * Tests PendingRows against MemoryStore, an in-memory UserStore whose writes vector lists each row
 * write and each BeginBatch in call order, so the expected work of WriteTo can be compared as one
 * list. SetUp stores matching rows for u1 and u2. Rewrite reads both rows through PendingRows and
 * writes them back edited, which also makes both rows known for the unchanged comparison. The
 * cases cover an answer that changes nothing, a change to one user's row, users whose rows were
 * never read, and preloaded rows combined with a removal.
 */
#include "directory/pending_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "log/testing/log_sink.h"

namespace orra::directory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vault::db::ErrUserNotFound;
using vault::db::RandomDbUserCtx;

// Rows in memory; every write and batch is recorded as "verifier ID", "random ID", "batch".
class MemoryStore : public UserStore {
 public:
  // Rows come out in key order; PreloadedRowsAreComparedToo passes this as the whole stored set to
  // Preload.
  base::Result<std::vector<accounts::UserCtx>> ListUsers() override {
    std::vector<accounts::UserCtx> rows;
    for (const auto& [id, row] : verifier) rows.push_back(row);
    return rows;
  }
  base::Result<std::vector<RandomDbUserCtx>> ListRandomUsers() override {
    std::vector<RandomDbUserCtx> rows;
    for (const auto& [id, row] : random) rows.push_back(row);
    return rows;
  }
  // A missing user gives ErrUserNotFound, which the callers of GetByUserID and GetRandomUser treat
  // as "not stored" rather than as a failure.
  base::Result<accounts::UserCtx> GetByUserID(const std::string& user_id) override {
    auto it = verifier.find(user_id);
    if (it == verifier.end()) return base::Fail(ErrUserNotFound());
    return it->second;
  }
  base::Error InsertVerifier(const accounts::UserCtx& user) override {
    // The entry is pushed before the map changes, so writes reflects the order apply chose: random
    // before verifier on insert, verifier before random on delete.
    writes.push_back("verifier " + user.UserID);
    verifier[user.UserID] = user;
    return {};
  }
  base::Error DeleteVerifier(const accounts::UserCtx& user) override {
    writes.push_back("delete verifier " + user.UserID);
    verifier.erase(user.UserID);
    return {};
  }
  base::Result<RandomDbUserCtx> GetRandomUser(const std::string& user_id) override {
    auto it = random.find(user_id);
    if (it == random.end()) return base::Fail(ErrUserNotFound());
    return it->second;
  }
  base::Error InsertRandom(const RandomDbUserCtx& row) override {
    writes.push_back("random " + row.UserID);
    random[row.UserID] = row;
    return {};
  }
  base::Error DeleteRandom(const std::string& user_id) override {
    writes.push_back("delete random " + user_id);
    random.erase(user_id);
    return {};
  }
  // Of the batch calls only BeginBatch is recorded, so "batch" in writes shows that WriteTo got
  // past its no-op check.
  base::Error BeginBatch() override {
    writes.push_back("batch");
    return {};
  }

  std::map<std::string, accounts::UserCtx> verifier;
  std::map<std::string, RandomDbUserCtx> random;
  std::vector<std::string> writes;
};

// Every field is derived from `id`, so two rows built for the same id compare equal, as the
// unchanged check needs.
accounts::UserCtx VerifierRow(const std::string& id) {
  accounts::UserCtx row;
  row.UserID = id;
  row.Username = "name-" + id;
  row.SrpVerifier = "v-" + id;
  row.SrpSalt = "s-" + id;
  row.UserStatus = "Active";
  return row;
}

RandomDbUserCtx RandomRow(const std::string& id) {
  RandomDbUserCtx row;
  row.UserID = id;
  row.Username = "name-" + id;
  // A fixed LastLogin makes RandomRow(id) equal to the stored random row.
  row.LastLogin = 1700000000;
  return row;
}

class PendingRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Assigning rather than inserting lets a repeated SetUp restore rows that an earlier case
    // rewrote.
    for (const std::string id : {"u1", "u2"}) {
      store_.verifier[id] = VerifierRow(id);
      store_.random[id] = RandomRow(id);
    }
  }
  // The user's rows as the sync does it: read both, then write them back changed by `edit`.
  void Rewrite(PendingRows& rows, const std::string& id,
               void (*edit)(accounts::UserCtx&, RandomDbUserCtx&)) {
    // Reading through `rows` rather than store_ caches both rows as known, which is what lets an
    // unedited write be skipped.
    auto verifier = rows.GetByUserID(store_, id);
    auto random = rows.GetRandomUser(store_, id);
    ASSERT_TRUE(verifier.has_value());
    ASSERT_TRUE(random.has_value());
    edit(*verifier, *random);
    rows.Write(*verifier, *random);
  }

  MemoryStore store_;
};

void Same(accounts::UserCtx&, RandomDbUserCtx&) {}

// WriteTo returns before writeAtOnce, so not even "batch" is recorded, yet logInserted still
// reports u1 as stored.
TEST_F(PendingRowsTest, AnAnswerThatChangesNothingWritesNothingButIsLoggedAsStored) {
  PendingRows rows;
  Rewrite(rows, "u1", Same);
  log::testing::ScopedLogSink logged;
  rows.WriteTo(store_);
  EXPECT_THAT(store_.writes, IsEmpty());
  EXPECT_THAT(logged.Text(), HasSubstr("Insert 'name-u1' into db done"));
}

// u1 is rewritten unchanged and skipped, so each case expects only u2's two writes after the
// batch.
TEST_F(PendingRowsTest, AChangeInEitherRowWritesThatUserAlone) {
  struct Case {
    const char* what;
    void (*edit)(accounts::UserCtx&, RandomDbUserCtx&);
  };
  const Case cases[] = {
      {"new verifier", [](accounts::UserCtx& v, RandomDbUserCtx&) { v.SrpVerifier = "v-new"; }},
      {"new full name", [](accounts::UserCtx&, RandomDbUserCtx& r) { r.FullName = "Alice"; }},
      {"password dirty", [](accounts::UserCtx&, RandomDbUserCtx& r) { r.PwDirty = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp is run again so the stored rows match the fixtures, and writes is cleared so only this
    // case's calls count.
    SetUp();
    store_.writes.clear();
    PendingRows rows;
    Rewrite(rows, "u1", Same);
    Rewrite(rows, "u2", c.edit);
    rows.WriteTo(store_);
    EXPECT_THAT(store_.writes, ElementsAre("batch", "random u2", "verifier u2"));
  }
}

TEST_F(PendingRowsTest, RowsNotReadBeforeAreAlwaysWritten) {
  // A new or password-changed user: the sync does not read its random row, so nothing tells
  // that the write would change nothing.
  PendingRows rows;
  // Only u1's verifier row is read, so no random row is known and unchanged cannot hold. u3 was
  // never read at all. Both users are written in Write order.
  auto verifier = rows.GetByUserID(store_, "u1");
  ASSERT_TRUE(verifier.has_value());
  rows.Write(*verifier, RandomRow("u1"));
  accounts::UserCtx fresh = VerifierRow("u3");
  rows.Write(fresh, RandomRow("u3"));
  rows.WriteTo(store_);
  EXPECT_THAT(store_.writes,
              ElementsAre("batch", "random u1", "verifier u1", "random u3", "verifier u3"));
}

TEST_F(PendingRowsTest, PreloadedRowsAreComparedToo) {
  PendingRows rows;
  // After Preload, Rewrite's reads come from the preloaded maps and u1 compares equal. Removing u2
  // yields two deletes, verifier first.
  rows.Preload(*store_.ListUsers(), *store_.ListRandomUsers());
  Rewrite(rows, "u1", Same);
  rows.Remove(VerifierRow("u2"));
  rows.WriteTo(store_);
  EXPECT_THAT(store_.writes, ElementsAre("batch", "delete verifier u2", "delete random u2"));
}

}  // namespace
}  // namespace orra::directory
