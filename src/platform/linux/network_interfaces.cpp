/*
 * Enumerates network interfaces and their IP addresses from getifaddrs. List merges the
 * per-address entries into one record per interface name, taking the index and hardware address
 * from the link-layer entry, and returns the records ordered by index. Addresses runs a fresh
 * getifaddrs and returns the interface's IPv4 and IPv6 addresses as raw bytes.
 * LiveNetworkInterfaces hands out one shared instance.
 */
#include "platform/network_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <memory>

namespace orra::platform {
namespace {

using IfAddrs = std::unique_ptr<ifaddrs, void (*)(ifaddrs*)>;

// The unique_ptr releases the list with freeifaddrs on every return path.
base::Result<IfAddrs> listAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  return IfAddrs(list, freeifaddrs);
}

// getifaddrs: one AF_PACKET entry per interface (index, flags, hardware address), then one
// entry per IP address.
class LinuxNetworkInterfaces : public NetworkInterfaces {
 public:
  base::Result<std::vector<NetworkInterface>> List() override {
    ORRA_ASSIGN_OR_RETURN(IfAddrs list, listAddresses());
    // Keyed by name, so an interface's several entries fold into one record, kept in name order.
    std::map<std::string, NetworkInterface> by_name;
    for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
      NetworkInterface& iface = by_name[a->ifa_name];
      iface.name = a->ifa_name;
      // Every entry for a name sets the flags again, so the flags of its last entry are kept.
      iface.up = (a->ifa_flags & IFF_UP) != 0;
      iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      // Only link-layer entries carry the index and hardware address. Entries without an address
      // are skipped here.
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        iface.index = link->sll_ifindex;
        // The hardware address length is clamped to the size of sll_addr, so a larger sll_halen
        // cannot read past it.
        iface.hardware_address.assign(reinterpret_cast<const char*>(link->sll_addr),
                                      std::min<size_t>(link->sll_halen, sizeof link->sll_addr));
      }
    }
    std::vector<NetworkInterface> out;
    for (auto& [name, iface] : by_name) {
      // With no link-layer entry the index is still 0 here. if_nametoindex also returns 0 when it
      // fails, so the index can stay 0.
      if (iface.index == 0) iface.index = static_cast<int>(if_nametoindex(name.c_str()));
      out.push_back(std::move(iface));
    }
    // The sort is stable, so interfaces with equal indices keep their name order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });
    return out;
  }

  base::Result<std::vector<std::string>> Addresses(const NetworkInterface& iface) override {
    ORRA_ASSIGN_OR_RETURN(IfAddrs list, listAddresses());
    std::vector<std::string> out;
    for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || iface.name != a->ifa_name) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        out.emplace_back(reinterpret_cast<const char*>(&in), 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        // IPv6 addresses are the 16 raw bytes of sin6_addr. Other families are left out.
        out.emplace_back(reinterpret_cast<const char*>(&in6), 16);
      }
    }
    return out;
  }
};

}  // namespace

NetworkInterfaces& LiveNetworkInterfaces() {
  static LinuxNetworkInterfaces interfaces;
  return interfaces;
}

}  // namespace orra::platform
