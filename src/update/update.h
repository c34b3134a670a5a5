#pragma once

// The installer update: when the cloud offers another build, obtain its package (a cached copy
// with the right MD5, else a download), verify it and start the installer, which replaces the
// agent. The installer is not awaited.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orra::update {

// The package cache in the data folder; the service start-up deletes it.
inline constexpr std::string_view kInstallersFolder = "installers";
inline constexpr std::string_view kPackageExtension = "deb";

// The configuration key that lets the fleet turn announced upgrades off: "auto" (the default)
// installs them, "off" ignores them.
inline constexpr std::string_view kConfigUpdatePolicy = "update_policy";
// Whether update_policy lets an announced build install. A value other than "auto" or "off" is
// taken as "off", with a warning: whoever wrote it meant to change the default.
bool UpdatesAllowed();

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
  // A package larger than this is refused, so a wrong or hostile URL cannot fill the disk.
  int64_t max_package_bytes = int64_t{512} << 20;
  // Test-only: the URL schemes a download may use, as curl names them. Packages come over TLS.
  std::string protocols = "https";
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
  // Writes the body of a GET of `url` into `path` (mode 0600), whatever the status. Only
  // https (redirects too), and at most max_package_bytes.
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
