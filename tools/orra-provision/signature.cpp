/*
 * Collects this machine's device signature and saves it as device_signature in the data folder,
 * adding context when collection fails.
 */
#include "device/signature.h"

#include "provision.h"

namespace orra::provision {

base::Error WriteDeviceSignature(const Options& options) {
  device::DeviceSignature signature;
  if (base::Error err = device::CollectDeviceSignature(signature); err.failed()) {
    return base::Wrapf(err, "cannot take this machine's device signature: {}", err);
  }
  return device::SaveToFile(options.data_folder + "/device_signature", signature);
}

}  // namespace orra::provision
