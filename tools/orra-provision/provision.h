#pragma once

// orra-provision writes a data folder the way the installer and the product's other components
// would, and registers the device with the local cloud simulator. Each concern is one file.

#include <string>

#include "base/error.h"

namespace orra::provision {

struct Options {
  std::string data_folder;  // the agent's data folder (created)
  std::string tenant = "tenant-demo";
  std::string domain = "127.0.0.1:8443";
  std::string device_status = "newly_installed";
  int config_version = 4;  // 2 writes the older layout: key2 and an unsealed private.key
  std::string sim_state;   // simulator state file to register the device in; empty: none
};

// Key material made for one device; what the cloud and the installer share.
struct DeviceKeys {
  std::string device_key;        // bytes of k2 (or key2)
  std::string private_key_text;  // the RSA private key as the agent stores it (before sealing)
  std::string public_key_pem;    // for the simulator to verify signatures
  std::string master_key;        // held by the cloud, delivered sealed with the device key
  std::string r_key;             // sealed with the master key in random.db
};

// log/, config_version, device_status, tenant, domain.
base::Error WriteBaseFolder(const Options& options);
// device_signature, collected from this machine: the agent compares each start with it.
base::Error WriteDeviceSignature(const Options& options);
// k2 (or key2), private.key; returns every key made.
base::Result<DeviceKeys> WriteKeys(const Options& options);
// random.db with the r key row of type 1.
base::Error WriteRandomDb(const Options& options, const DeviceKeys& keys);
// Adds or replaces the device in the simulator's state file.
base::Error RegisterDevice(const Options& options, const DeviceKeys& keys);

}  // namespace orra::provision
