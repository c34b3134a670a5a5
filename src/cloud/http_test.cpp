/*
 * Checks that ParseUrl splits host, port and user info, percent-decodes the path and re-escapes it
 * in the request URI, and refuses malformed input, and that NewRequest refuses a bad method.
 */
#include "cloud/http.h"

#include <gtest/gtest.h>

namespace orra::cloud {
namespace {

TEST(UrlTest, ParsesAndRejects) {
  auto url = ParseUrl("wss://user:p%40ss@[::1]:8443/a%2Fb c?q=1#frag");
  ASSERT_TRUE(url);
  // host keeps the brackets and the port; Hostname and Port split them apart.
  EXPECT_EQ(url->host, "[::1]:8443");
  EXPECT_EQ(url->Hostname(), "::1");
  EXPECT_EQ(url->Port(), "8443");
  EXPECT_EQ(url->user_info, "user:p@ss");
  EXPECT_EQ(url->path, "/a/b c");
  EXPECT_EQ(url->RequestURI(), "/a/b%20c?q=1");  // re-escaped: the raw path had a blank
  EXPECT_EQ(ParseUrl("https://h")->RequestURI(), "/");

  for (const char* bad : {"no-scheme/path", "https://h/%zz", "https://h:port/", "https://h/\n",
                          "https://bad host/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
  EXPECT_FALSE(NewRequest("BAD METHOD", "https://h/"));
}

}  // namespace
}  // namespace orra::cloud
