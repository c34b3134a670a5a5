#pragma once

#include "base/error.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"
#include "vault/protector.h"

namespace orra::vault {

// Opens the verifier database of `slot` with the r key of `random` that the master key in
// `master` unseals, after migrating it. When migrating, opening or recording its version fails, the
// file is deleted and opened empty (the directory sync fills it again).
base::Error initializeVerifierDb(Protector& master, db::randomDb& random, db::VerifierDbSlot& slot);

}  // namespace orra::vault
