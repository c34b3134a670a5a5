#pragma once

#include "base/error.h"

namespace orra::vault {

// Opens the shared verifier database with the r key that the master key unseals, after
// migrating it. When migrating, opening or recording its version fails, the file is deleted
// and opened empty (the directory sync fills it again).
base::Error initializeVerifierDb();

}  // namespace orra::vault
