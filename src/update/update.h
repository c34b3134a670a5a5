#pragma once

// The installer update: when the cloud offers another build, obtain its package (a cached copy
// with the right MD5, else a download), verify it and start the installer, which replaces the
// agent. The installer is not awaited.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orra::update {

// The package cache in the data folder; the service start-up deletes it.
inline constexpr std::string_view kInstallersFolder = "installers";
inline constexpr std::string_view kPackageExtension = "deb";

struct UpdaterSettings {
  // "<version>-<build number>"; the build numbers decide.
  std::string current_version;
  // A download that moves no byte for this long fails (also while connecting).
  std::chrono::seconds stall_timeout{60};
  // Cancels a download in progress (the service stop).
  std::stop_token stop;
  // Test-only: the program and leading arguments that install a package (the path is
  // appended). Empty: apt-get, or dpkg where apt-get is absent.
  std::vector<std::string> installer_command;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // Installs the offered build when its build number differs from the running one's.
  base::Error Update(std::string_view major, std::string_view minor, std::string_view hotfix,
                     std::string_view build_number, std::string_view url,
                     std::string_view checksum);
  // The path of a package whose MD5 is `checksum`: a cached one, else a fresh download.
  base::Result<std::string> getFile(std::string_view url, std::string_view checksum);
  // Writes the body of a GET of `url` into `path` (mode 0600), whatever the status.
  base::Error downloadFile(const std::string& path, const std::string& url);
  // Starts the installer on the package.
  base::Error RunInstaller(const std::string& path);

 private:
  UpdaterSettings settings_;
};

// Update with this build's version, the service stop and the real installer; called by the
// deviceUpgrade handler.
base::Error Update(std::string_view major, std::string_view minor, std::string_view hotfix,
                   std::string_view build_number, std::string_view url, std::string_view checksum);

// The file's MD5 as 32 lower-case hex digits.
base::Result<std::string> getMd5(const std::string& path);

}  // namespace orra::update
