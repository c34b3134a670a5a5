#include "vault/db/random_db.h"

#include <string>

#include "provision.h"
#include "vault/crypto.h"

namespace orra::provision {

// The product's key component writes random.db: the schema, and the device's r key sealed
// with the master key in the row of type 1.
base::Error WriteRandomDb(const Options& options, const DeviceKeys& keys) {
  vault::db::randomDb db;
  if (base::Error err = db.InitWithPath(options.data_folder + "/random.db"); err.failed())
    return err;
  auto sealed = vault::Encrypt(keys.r_key, keys.master_key);
  if (!sealed) return sealed.error();
  return db.TxExec([&](vault::db::Tx& tx) -> base::Error {
    auto stmt = tx.Prepare("REPLACE INTO random (userid, value, type, algo) VALUES (?,?,?,?)");
    if (!stmt) return stmt.error();
    return stmt->Exec("device", vault::db::Blob{*sealed},
                      static_cast<int>(vault::db::EncTypeMaster), "aes-256-gcm");
  });
}

}  // namespace orra::provision
