#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orra::agent {

// What the installer provides inside the data folder (the package scripts make the folder and
// its log/): config_version and device_status "newly_installed". The device signature is not
// among them: the first start takes it, on the machine that runs the installation (an image
// is built on another). Writes each file that is missing and never replaces one that exists:
// a reinstall must not reset the device's status. `written` gets the name of each file
// written, in order, also when a later one fails.
base::Error PrepareDataFolder(std::vector<std::string>& written);

// "orra-agent prepare-data-folder": prints each file name written, one a line. Exit status 0,
// or 1 with the error on standard error.
int RunPrepareDataFolder();

}  // namespace orra::agent
