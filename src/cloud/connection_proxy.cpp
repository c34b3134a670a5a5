/*
 * Decides whether the cloud dial goes through an HTTPS proxy and, if so, to which one.
 * ProxySettingsFromEnvironment reads HTTPS_PROXY and NO_PROXY, taking the upper-case name first
 * and the lower-case one when that is unset or empty. ProxyFor skips the proxy for localhost,
 * loopback addresses and hosts matched by NO_PROXY, then parses the proxy URL into host, port and
 * Basic credentials. NO_PROXY entries become CIDR blocks, IP addresses with an optional port, or
 * domain suffixes, and UseProxy checks the target host against each in turn.
 */
#include "cloud/connection_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "cloud/signing.h"
#include "crypto/encoding.h"

namespace orra::cloud {

namespace {

// An IP address in 16-byte form; IPv4 is kept as ::ffff:a.b.c.d and flagged.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  const std::string s(text);
  Ip ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.v4 = true;
    // IPv4 goes into the mapped form so Contains and byte equality compare the same last four
    // bytes whether the text read a.b.c.d or ::ffff:a.b.c.d.
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv6 text spelling a mapped IPv4 address is flagged v4 as well, so it matches IPv4 blocks
    // and IPv4 loopback.
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  // Any 127.x.x.x counts as loopback for IPv4; for IPv6 only ::1 does.
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback;
}

// A CIDR block: `bits` leading bits of `net` (counted in the 4-byte form for IPv4).
struct Cidr {
  Ip net;
  int bits = 0;

  bool Contains(const Ip& ip) const {
    // Address families never match each other; for an IPv4 block only bits from bytes[12] on are
    // compared.
    if (net.v4 != ip.v4) return false;
    const size_t offset = net.v4 ? 12 : 0;
    // Bit i lies in byte i/8 under mask 0x80 >> i%8; for example bit 9 is in byte 1 under mask
    // 0x40.
    for (int i = 0; i < bits; ++i) {
      const size_t byte = offset + i / 8;
      const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
      if ((net.bytes[byte] & mask) != (ip.bytes[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  auto bits = base::ParseInt(text.substr(slash + 1));
  // The prefix length has to fit the family, 0 to 32 or 0 to 128; a /0 block matches every address
  // of its family.
  if (!ip || !bits || *bits < 0 || *bits > (ip->v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, static_cast<int>(*bits)};
}

// "host:port" or "[v6]:port" split into host and port; nullopt when it has no port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  // The last colon is taken, so a bare IPv6 address such as ::1 leaves a colon in the host and is
  // refused here, and the caller then reads it as an IP.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::string(s.substr(colon + 1)));
}

struct NoProxyEntry {
  std::optional<Cidr> cidr;
  std::optional<Ip> ip;
  std::string domain;  // ".example.com"
  bool match_host = false;
  std::string port;
};

// A "*" entry anywhere sets all and drops every other entry, because it exempts every host.
std::vector<NoProxyEntry> ParseNoProxy(std::string_view no_proxy, bool& all) {
  std::vector<NoProxyEntry> entries;
  for (const std::string& raw : base::Split(no_proxy, ",")) {
    const std::string p = base::ToLowerAscii(base::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") {
      all = true;
      return {};
    }
    NoProxyEntry entry;
    // CIDR entries are tried first and carry no port.
    if (auto cidr = ParseCidr(p)) {
      entry.cidr = cidr;
      entries.push_back(std::move(entry));
      continue;
    }
    std::string host = p;
    if (auto hp = SplitHostPort(p)) {
      // An entry with a port but no host, such as ":80", is skipped.
      if (hp->first.empty()) continue;
      host = hp->first;
      entry.port = hp->second;
    }
    if (auto ip = ParseIp(host)) {
      entry.ip = ip;
      entries.push_back(std::move(entry));
      continue;
    }
    // "*.example.com" and ".example.com" both match only subdomains; a bare "example.com" is
    // stored as ".example.com" with match_host set, so it also matches the name itself.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    if (host.front() != '.') {
      entry.match_host = true;
      host.insert(0, ".");
    }
    entry.domain = host;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool UseProxy(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  const std::string host = base::ToLowerAscii(base::TrimSpace(host_in));
  if (host == "localhost") return false;
  const std::optional<Ip> ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return false;
  bool all = false;
  const std::vector<NoProxyEntry> entries = ParseNoProxy(no_proxy, all);
  if (all) return false;
  for (const NoProxyEntry& e : entries) {
    const bool port_ok = e.port.empty() || e.port == port;
    if (e.cidr) {
      // CIDR entries ignore the port, and only a host given as an IP literal can match them; names
      // are not resolved here.
      if (ip && e.cidr->Contains(*ip)) return false;
    } else if (e.ip) {
      if (ip && e.ip->bytes == ip->bytes && port_ok) return false;
    } else {
      // For example api.example.com ends with .example.com and matches, while example.com itself
      // matches only through match_host.
      const bool suffix =
          host.size() >= e.domain.size() &&
          host.compare(host.size() - e.domain.size(), e.domain.size(), e.domain) == 0;
      if ((suffix || (e.match_host && host == e.domain.substr(1))) && port_ok) return false;
    }
  }
  return true;
}

std::string FirstEnv(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // An empty upper-case variable counts as unset, so the lower-case one is read instead.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? v : "";
}

}  // namespace

ProxySettings ProxySettingsFromEnvironment() {
  return {FirstEnv("HTTPS_PROXY", "https_proxy"), FirstEnv("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<ProxyTarget>> ProxyFor(const ProxySettings& settings,
                                                  std::string_view host, std::string_view port) {
  // With no proxy set or an exempt host, the result is an empty optional rather than an error,
  // meaning the dial goes direct.
  if (settings.https_proxy.empty() || !UseProxy(settings.no_proxy, host, port)) {
    return std::optional<ProxyTarget>();
  }
  auto url = ParseUrl(settings.https_proxy);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5")) {
    url = ParseUrl("http://" + settings.https_proxy);
  }
  if (!url) {
    return base::Fail(base::Errorf("invalid proxy address {}: {}",
                                   base::Quote(settings.https_proxy), url.error()));
  }
  // Only plain HTTP proxies with CONNECT are supported.
  if (url->scheme != "http") {
    return base::Fail(base::Errorf("proxy: unknown scheme: {}", url->scheme));
  }
  ProxyTarget target;
  target.host = url->Hostname();
  // A proxy URL without a port uses 80.
  target.port = url->Port().empty() ? "80" : url->Port();
  if (!url->user_info.empty()) {
    std::string credentials = url->user_info;
    // Credentials without a colon get one appended, so "user" is encoded as "user:" with an empty
    // password.
    if (credentials.find(':') == std::string::npos) credentials += ':';
    target.authorization = "Basic " + crypto::Base64Encode(credentials);
  }
  return std::optional<ProxyTarget>(std::move(target));
}

}  // namespace orra::cloud
