// Storing 10,000 directory users the way the sync engine does (one verifier Insert and one
// random-key InsertUser per user, each its own transaction), against the floor of the same
// rows written in one transaction per database. Both runs use fresh files on the same disk.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/protector.h"

namespace {

using namespace orra::vault;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 10000;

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

}  // namespace

int main() {
  char tmpl[] = "/var/tmp/bench-db-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  Protector key;
  std::string bytes(32, '\x5a');
  Check(key.Set(bytes));
  const Users users = MakeUsers();
  const double floor = Run(root + "/floor", users, key, true);
  const double value = Run(root + "/value", users, key, false);
  std::filesystem::remove_all(root);
  std::printf("bench db-10k-users: %.0f ms, floor %.0f ms, ratio %.1f\n", value, floor,
              value / floor);
  return 0;
}
