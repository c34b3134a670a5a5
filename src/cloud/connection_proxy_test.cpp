/*
 * Table tests for ProxyFor: each case gives HTTPS_PROXY and NO_PROXY values and a target, and
 * expects either the proxy's host:port or a direct connection. A second test checks the
 * authorization value and that schemes other than http fail.
 */
#include "cloud/connection_proxy.h"

#include <gtest/gtest.h>

namespace orra::cloud {
namespace {

TEST(ProxyForTest, ChoosesProxyOrDirect) {
  struct Case {
    std::string https_proxy, no_proxy, host, port;
    std::string want;  // "host:port" of the proxy, or "" for direct
  } cases[] = {
      {"", "", "cloud.example", "443", ""},
      {"proxy.lan:3128", "", "cloud.example", "443", "proxy.lan:3128"},
      {"http://proxy.lan", "", "cloud.example", "443", "proxy.lan:80"},
      // Local addresses always go direct.
      {"proxy.lan:3128", "", "localhost", "443", ""},
      {"proxy.lan:3128", "", "127.0.0.5", "443", ""},
      {"proxy.lan:3128", "", "::1", "443", ""},
      // Domain entries match the name and its subdomains; a leading dot only subdomains.
      {"proxy.lan:3128", "example.com", "example.com", "443", ""},
      {"proxy.lan:3128", "example.com", "a.b.EXAMPLE.com", "443", ""},
      {"proxy.lan:3128", "example.com", "notexample.com", "443", "proxy.lan:3128"},
      {"proxy.lan:3128", ".example.com", "example.com", "443", "proxy.lan:3128"},
      {"proxy.lan:3128", "*.example.com", "x.example.com", "443", ""},
      {"proxy.lan:3128", " other.org , example.com:8443", "example.com", "443", "proxy.lan:3128"},
      {"proxy.lan:3128", "example.com:8443", "example.com", "8443", ""},
      // Addresses and blocks.
      {"proxy.lan:3128", "10.0.0.0/8", "10.20.30.40", "443", ""},
      {"proxy.lan:3128", "10.0.0.0/8", "11.0.0.1", "443", "proxy.lan:3128"},
      {"proxy.lan:3128", "192.168.1.7", "192.168.1.7", "443", ""},
      {"proxy.lan:3128", "fd00::/8", "fd12::1", "443", ""},
      {"proxy.lan:3128", "*", "cloud.example", "443", ""},
  };
  for (const Case& c : cases) {
    // The settings are built in place, so the process environment plays no part in these cases.
    auto proxy = ProxyFor({c.https_proxy, c.no_proxy}, c.host, c.port);
    // Every case in the table is parsable, so a failed result stops the test rather than being
    // compared.
    ASSERT_TRUE(proxy) << c.https_proxy;
    const std::string got = *proxy ? (*proxy)->host + ":" + (*proxy)->port : "";
    EXPECT_EQ(got, c.want) << c.https_proxy << " / " << c.no_proxy << " / " << c.host << ":"
                           << c.port;
  }
}

TEST(ProxyForTest, CredentialsAndUnsupportedSchemes) {
  auto proxy = ProxyFor({"http://us%65r:pw@proxy.lan:8080", ""}, "cloud.example", "443");
  // Both the result and its optional must hold a value before authorization can be read.
  ASSERT_TRUE(proxy && *proxy);
  EXPECT_EQ((*proxy)->authorization, "Basic dXNlcjpwdw==");
  EXPECT_EQ(ProxyFor({"http://proxy.lan", ""}, "cloud.example", "443").value()->authorization, "");
  // A socks5 or https proxy gives an error, not a fallback to a direct connection.
  EXPECT_FALSE(ProxyFor({"socks5://proxy.lan:1080", ""}, "cloud.example", "443"));
  EXPECT_FALSE(ProxyFor({"https://proxy.lan", ""}, "cloud.example", "443"));
}

}  // namespace
}  // namespace orra::cloud
