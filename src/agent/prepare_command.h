#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orra::agent {

// What the installer provides inside the data folder (the package scripts make the folder and
// its log/): config_version, device_status "newly_installed" and this machine's
// device_signature. Writes each file that is missing and never replaces one that exists: a
// reinstall must not reset the device's status, and a fresh signature over an old one would
// hide a cloned disk from the start-up check. `written` gets the name of each file written, in
// order, also when a later one fails.
base::Error PrepareDataFolder(std::vector<std::string>& written);

// "orra-agent prepare-data-folder": prints each file name written, one a line. Exit status 0,
// or 1 with the error on standard error.
int RunPrepareDataFolder();

}  // namespace orra::agent
