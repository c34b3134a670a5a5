#include "../orra-cloud-sim/sim_state.h"
#include "crypto/encoding.h"
#include "provision.h"

namespace orra::provision {

// The device is registered without a UUID: the simulator binds it to the UUID of the first
// connection whose signature this device's public key verifies.
base::Error RegisterDevice(const Options& options, const DeviceKeys& keys) {
  return cloudsim::UpdateState(options.sim_state, [&](cloudsim::SimState& state) -> base::Error {
    cloudsim::SimTenant& tenant = state.tenants[options.tenant];
    cloudsim::SimDevice device;
    device.public_key = keys.public_key_pem;
    device.device_key = crypto::Base64Encode(keys.device_key);
    device.master_key = crypto::Base64Encode(keys.master_key);
    device.r_key = crypto::Base64Encode(keys.r_key);
    device.status = "updated";
    for (cloudsim::SimDevice& existing : tenant.devices) {
      if (existing.public_key == device.public_key) {
        device.uuid = existing.uuid;
        existing = std::move(device);
        return {};
      }
    }
    tenant.devices.push_back(std::move(device));
    return {};
  });
}

}  // namespace orra::provision
