#pragma once

// The machine's network interfaces and their addresses. A behavioural facility (see
// system_volume.h): GetNetworkInterfaces(), ScopedNetworkInterfacesForTesting,
// fake::FakeNetworkInterfaces.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

struct NetworkInterface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string hardware_address;  // raw bytes; empty when the interface has none
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Every interface, whatever its state, in the system's order (by index).
  virtual base::Result<std::vector<NetworkInterface>> List() = 0;
  // The interface's IP addresses as raw bytes: 4 for IPv4, 16 for IPv6.
  virtual base::Result<std::vector<std::string>> Addresses(const NetworkInterface& iface) = 0;
};

NetworkInterfaces& GetNetworkInterfaces();
NetworkInterfaces& LiveNetworkInterfaces();
using ScopedNetworkInterfacesForTesting = ScopedOverride<NetworkInterfaces>;

}  // namespace orra::platform
