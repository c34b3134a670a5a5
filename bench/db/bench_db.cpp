// Storing 10,000 directory users in the verifier and random-key databases, on fresh files on
// the same disk, each figure beside its floor, in interleaved rounds, medians kept:
//   db-10k-users           one Insert and one InsertUser per user, each its own transaction,
//                          vs the raw-engine floor
//   db-10k-users-batched   the same rows through the batch calls (one transaction per
//                          database), vs the raw-engine floor
//   db-10k-users-vs-batch  the per-user path vs the batch calls (the batch floor)
// The raw-engine floor (db_raw_floor) is a process of its own making plain engine calls on the
// same engine, key, schema and pragmas: one prepared insert, one transaction per database.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "bench_common.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/protector.h"

namespace {

using namespace orra::vault;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 10000;
constexpr int kRounds = 5;

struct Users {
  std::vector<db::VerifierDbUserCtx> verifier;
  std::vector<db::RandomDbUserCtx> random;
};

Users MakeUsers() {
  Users u;
  for (int i = 0; i < kUsers; ++i) {
    const std::string id = "user-" + std::to_string(i);
    u.verifier.push_back(db::VerifierDbUserCtx{
        id, "name" + std::to_string(i), "Display " + id, "pbkdf2", "{\"iterations\":10000}",
        std::string(512, 'v'), std::string(32, 's'), "Active", 1000 + i, 100, "", "general", 3});
    u.random.push_back(db::RandomDbUserCtx{id, "name" + std::to_string(i), "Display " + id, true,
                                           "pbkdf2", "{\"iterations\":10000}", 0});
  }
  return u;
}

void Check(const orra::base::Error& err) {
  if (err.failed()) {
    std::fprintf(stderr, "bench db: %s\n", err.Text().c_str());
    std::exit(1);
  }
}

// Milliseconds to store every user, one transaction each or one batch per database.
double Run(const std::string& dir, const Users& users, Protector& key, bool batched) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  db::verifierDb verifier;
  db::randomDb random;
  Check(verifier.InitWithPath(key, dir + "/verifier.db"));
  Check(random.InitWithPath(dir + "/random.db"));
  const auto start = Clock::now();
  if (batched) {
    Check(verifier.Insert(users.verifier));
    Check(random.InsertUser(users.random));
  } else {
    for (int i = 0; i < kUsers; ++i) {
      Check(verifier.Insert({users.verifier[i]}));
      Check(random.InsertUser({users.random[i]}));
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of the raw-engine floor's two transactions on fresh files in `dir`.
double RawFloor(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string result = dir + "/result";
  if (!orra::bench::Run(orra::bench::BinDir() + "/db_raw_floor",
                        {dir, std::to_string(kUsers), result})) {
    orra::bench::Fail("db_raw_floor failed");
  }
  return std::stod(orra::bench::ReadText(result));
}

}  // namespace

int main() {
  // On disk: the figures are the databases' writes.
  const orra::base::testing::TempFolder folder("bench-db", "/var/tmp");
  const std::string& root = folder.path();
  Protector key;
  std::string bytes(32, '\x5a');
  Check(key.Set(bytes));
  const Users users = MakeUsers();
  std::vector<double> raw, batched, single;
  for (int round = 0; round < kRounds; ++round) {
    raw.push_back(RawFloor(root + "/raw"));
    batched.push_back(Run(root + "/batched", users, key, true));
    single.push_back(Run(root + "/single", users, key, false));
  }
  using orra::bench::Median;
  const double r = Median(raw), b = Median(batched), v = Median(single);
  std::printf("bench db-10k-users: %.0f ms, floor %.0f ms, ratio %.1f (median of %d)\n", v, r,
              v / r, kRounds);
  std::printf("bench db-10k-users-batched: %.0f ms, floor %.0f ms, ratio %.2f (median of %d)\n", b,
              r, b / r, kRounds);
  std::printf("bench db-10k-users-vs-batch: %.0f ms, floor %.0f ms, ratio %.1f (median of %d)\n", v,
              b, v / b, kRounds);
  return 0;
}
