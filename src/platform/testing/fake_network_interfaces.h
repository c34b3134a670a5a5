#pragma once

// Network interfaces for tests: the list it was given, each with its addresses; listing, or
// one interface's addresses, fail on demand.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"
#include "platform/operation_failures.h"

namespace orra::platform::fake {

class FakeNetworkInterfaces : public NetworkInterfaces {
 public:
  enum class Op { kList, kAddresses };

  struct Entry {
    NetworkInterface iface;
    std::vector<std::string> addresses;  // raw bytes, 4 or 16
  };

  void SetInterfaces(std::vector<Entry> entries);
  // Addresses() of the interface named `name` fails from now on.
  void FailAddressesOf(std::string name);
  OperationFailures<Op>& failures() { return failures_; }

  base::Result<std::vector<NetworkInterface>> List() override;
  base::Result<std::vector<std::string>> Addresses(const NetworkInterface& iface) override;

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::set<std::string> failing_;
  OperationFailures<Op> failures_;
};

}  // namespace orra::platform::fake
