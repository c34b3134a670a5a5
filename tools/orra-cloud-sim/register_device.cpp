#include "register_device.h"

#include "crypto/encoding.h"
#include "sim_state.h"

namespace orra::cloudsim {

// The device is registered without a UUID: the simulator binds it to the UUID of the first
// connection whose signature this device's public key verifies.
base::Error RegisterDevice(const std::string& state_path, const std::string& tenant_name,
                           const provision::DeviceKeys& keys) {
  return UpdateState(state_path, [&](SimState& state) -> base::Error {
    SimTenant& tenant = state.tenants[tenant_name];
    SimDevice device;
    device.public_key = keys.public_key_pem;
    device.device_key = crypto::Base64Encode(keys.device_key);
    device.master_key = crypto::Base64Encode(keys.master_key);
    device.r_key = crypto::Base64Encode(keys.r_key);
    device.status = "updated";
    for (SimDevice& existing : tenant.devices) {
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

}  // namespace orra::cloudsim
