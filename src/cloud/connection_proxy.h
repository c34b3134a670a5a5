#pragma once

// The proxy of the cloud connection, chosen from HTTPS_PROXY and NO_PROXY (or their lower-case
// forms): local addresses and NO_PROXY matches go direct.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::cloud {

// An HTTP proxy reached with CONNECT.
struct ProxyTarget {
  std::string host;  // host name or IP literal, without brackets
  std::string port;
  std::string authorization;  // Proxy-Authorization value, empty without credentials
};

struct ProxySettings {
  std::string https_proxy;
  std::string no_proxy;
};
ProxySettings ProxySettingsFromEnvironment();

// The proxy for a secure connection to host:port; nullopt: connect directly. Fails when the
// proxy setting cannot be used (unparsable, or a scheme other than http).
base::Result<std::optional<ProxyTarget>> ProxyFor(const ProxySettings& settings,
                                                  std::string_view host, std::string_view port);

}  // namespace orra::cloud
