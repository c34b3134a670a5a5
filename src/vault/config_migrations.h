#pragma once

// The configuration migration steps that need the device keys.

#include "base/error.h"
#include "core/migrations.h"

namespace orra::vault {

// Renames key2 to k2 and seals the unsealed private.key in place with the device key.
base::Error Updater_2_3();
// Sets file_protection to "system" when the data folder's "data" is encrypted by the file
// system, else to "agent".
base::Error Updater_3_4();

// Installs Updater_2_3 and Updater_3_4 into the configuration migrator.
void InstallKeySteps(core::ConfigUpdater& updater);

}  // namespace orra::vault
