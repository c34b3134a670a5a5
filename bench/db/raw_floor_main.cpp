// The raw-engine floor of db-10k-users: the same rows stored with plain engine calls, in a
// process of their own. Same engine, same key text (the verifier database's passphrase form),
// same schema and connection pragmas as the agent's databases; one prepared insert and one
// transaction per database. Writes the milliseconds the two transactions took to RESULT.
//
//   db_raw_floor DIR USERS RESULT

#define SQLITE_HAS_CODEC 1  // declares the key functions
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"

namespace {

[[noreturn]] void Die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "db_raw_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no handle");
  std::exit(1);
}

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Die(db, "exec");
}

sqlite3* Open(const std::string& path, const std::string& passphrase, std::string_view schema) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Die(db, "open");
  }
  if (!passphrase.empty() &&
      sqlite3_key(db, passphrase.data(), static_cast<int>(passphrase.size())) != SQLITE_OK) {
    Die(db, "key");
  }
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  Exec(db, std::string(schema));
  return db;
}

// Binds `fill`'s values for each row into one prepared statement, in one transaction.
template <typename Fill>
void InsertAll(sqlite3* db, const char* sql, int users, Fill fill) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) Die(db, "prepare");
  Exec(db, "BEGIN");
  for (int i = 0; i < users; ++i) {
    fill(stmt, i);
    if (sqlite3_step(stmt) != SQLITE_DONE) Die(db, "insert");
    sqlite3_reset(stmt);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(stmt);
}

void Text(sqlite3_stmt* stmt, int column, const std::string& value) {
  sqlite3_bind_text(stmt, column, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string dir = argv[1];
  const int users = std::atoi(argv[2]);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  // The bench's key, 32 bytes of 0x5a, in the hex form the agent passes to the engine.
  std::string passphrase;
  for (int i = 0; i < 32; ++i) passphrase += "5a";
  sqlite3* verifier = Open(dir + "/verifier.db", passphrase, orra::vault::db::kVerifierDbSchema);
  sqlite3* random = Open(dir + "/random.db", "", orra::vault::db::kRandomDbSchema);
  const std::string verifierBytes(512, 'v'), salt(32, 's');

  const auto start = std::chrono::steady_clock::now();
  InsertAll(verifier,
            "INSERT INTO user_table (userid, username, display_name, hash_type, hash_meta, "
            "srp_verifier, srp_salt, user_status, uid, gid, totp_key, privilege, version) "
            "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
            users, [&](sqlite3_stmt* s, int i) {
              const std::string id = "user-" + std::to_string(i);
              Text(s, 1, id);
              Text(s, 2, "name" + std::to_string(i));
              Text(s, 3, "Display " + id);
              Text(s, 4, "pbkdf2");
              Text(s, 5, R"({"iterations":10000})");
              Text(s, 6, verifierBytes);
              Text(s, 7, salt);
              Text(s, 8, "Active");
              sqlite3_bind_int64(s, 9, 1000 + i);
              sqlite3_bind_int64(s, 10, 100);
              Text(s, 11, "");
              Text(s, 12, "general");
              sqlite3_bind_int64(s, 13, 3);
            });
  InsertAll(random,
            "INSERT INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, "
            "last_login) VALUES (?,?,?,?,?,?,0)",
            users, [&](sqlite3_stmt* s, int i) {
              const std::string id = "user-" + std::to_string(i);
              Text(s, 1, id);
              Text(s, 2, "name" + std::to_string(i));
              Text(s, 3, "Display " + id);
              sqlite3_bind_int(s, 4, 1);
              Text(s, 5, "pbkdf2");
              Text(s, 6, R"({"iterations":10000})");
            });
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close(verifier);
  sqlite3_close(random);
  std::ofstream(argv[3]) << ms << "\n";
  return 0;
}
