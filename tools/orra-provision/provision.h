#pragma once

// Enrolment: a data folder written the way the installer and the product's other components
// would. orra-provision runs it for administrators; the cloud simulator's `provision` command
// runs it and registers the device it made. Each concern is one file.

#include <optional>
#include <string>
#include <vector>

#include "base/arguments.h"
#include "base/error.h"

namespace orra::provision {

struct Options {
  std::string data_folder;  // the agent's data folder (created)
  std::string tenant;
  std::string domain;
  std::string device_status = "newly_installed";
  int config_version = 4;  // 2 writes the older layout: key2 and an unsealed private.key
  bool keys = true;        // false: the folder without keys and r key
  bool force = false;      // replace an identity the folder holds already
};

// Key material made for one device; what the cloud and the installer share.
struct DeviceKeys {
  std::string device_key;        // bytes of k2 (or key2)
  std::string private_key_text;  // the RSA private key as the agent stores it (before sealing)
  std::string public_key_pem;    // for the simulator to verify signatures
  std::string master_key;        // held by the cloud, delivered sealed with the device key
  std::string r_key;             // sealed with the master key in random.db
};

// The options of an enrolment from a parsed command line (--tenant and --domain required,
// --status, --config-version, --no-keys, --force), the data folder from the environment; the
// exit status when the program should end now, the problem already reported.
tl::expected<Options, int> OptionsFrom(const base::ArgumentParser& args);

// What of a device identity a data folder holds already.
struct ExistingIdentity {
  std::vector<std::string> files;  // tenant, domain, the device key, private.key, random.db
  std::string tenant;
  std::string domain;
  // True when it is whole and the one `options` would write (same tenant, domain and keys).
  bool Matches(const Options& options) const;
};
ExistingIdentity FindIdentity(const std::string& data_folder);

// Writes the whole folder unless it holds an identity already: the same one again is no change
// (nothing is returned), another one is an error unless `options.force`. The keys made are
// returned (empty with `keys` false).
base::Result<std::optional<DeviceKeys>> Enrol(const Options& options);

// log/, config_version, device_status, tenant, domain.
base::Error WriteBaseFolder(const Options& options);
// device_signature, collected from this machine: the agent compares each start with it.
base::Error WriteDeviceSignature(const Options& options);
// k2 (or key2), private.key; returns every key made.
base::Result<DeviceKeys> WriteKeys(const Options& options);
// random.db with the r key row of type 1.
base::Error WriteRandomDb(const Options& options, const DeviceKeys& keys);

}  // namespace orra::provision
