/*
 * Hands out the innermost test override when one is in force, else the live interfaces.
 */
#include "platform/network_interfaces.h"

namespace orra::platform {

NetworkInterfaces& GetNetworkInterfaces() {
  return ScopedNetworkInterfacesForTesting::Current(LiveNetworkInterfaces());
}

}  // namespace orra::platform
