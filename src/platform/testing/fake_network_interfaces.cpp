/*
 * Fake interface list: tests set entries and mark interfaces whose address lookup fails; the whole
 * operation can also fail through its switch.
 */
#include "platform/testing/fake_network_interfaces.h"

namespace orra::platform::fake {

void FakeNetworkInterfaces::SetInterfaces(std::vector<Entry> entries) {
  std::lock_guard lock(mu_);
  entries_ = std::move(entries);
}

void FakeNetworkInterfaces::FailAddressesOf(std::string name) {
  std::lock_guard lock(mu_);
  failing_.insert(std::move(name));
}

base::Result<std::vector<NetworkInterface>> FakeNetworkInterfaces::List() {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kList));
  std::lock_guard lock(mu_);
  std::vector<NetworkInterface> out;
  // Copies only the interface part; addresses come from Addresses().
  for (const Entry& e : entries_) out.push_back(e.iface);
  return out;
}

base::Result<std::vector<std::string>> FakeNetworkInterfaces::Addresses(
    const NetworkInterface& iface) {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kAddresses));
  std::lock_guard lock(mu_);
  // A per-name failure comes after the operation switch, so both kinds can be tested apart.
  if (failing_.count(iface.name) != 0) {
    return base::Fail(base::Errorf("address listing of {} failed", iface.name));
  }
  // The first entry with the name wins; an unknown name gives an empty list, not an error.
  for (const Entry& e : entries_) {
    if (e.iface.name == iface.name) return e.addresses;
  }
  return std::vector<std::string>{};
}

}  // namespace orra::platform::fake
