#pragma once

// What an HTTP request needs before it is sent: canonical header names, a header map, absolute
// URLs split into their parts, a body that can be read once, and the request itself.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orra::cloud {

// HTTP header names in their canonical form ("x-orra-user-info" -> "X-Orra-User-Info"); a name
// with characters outside the token set is kept as it is and only matches exactly.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  // The first value, empty when absent.
  std::string Get(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// An absolute URL split the way requests and their signatures need it.
struct Url {
  std::string scheme;
  std::string user_info;     // "user:password" before "@", percent-decoded
  std::string host;          // host name or [IPv6], with ":port" when the address has one
  std::string path;          // percent-decoded
  std::string raw_path;      // as written in the address
  std::string raw_query;     // without "?"
  bool force_query = false;  // the address ends in "?" with nothing after it

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // empty when the address has none
  std::string EscapedPath() const;
  // The escaped path (or "/"), then "?" and the query when there is one.
  std::string RequestURI() const;
};

// Parses "scheme://[user@]host[:port][/path][?query][#fragment]".
base::Result<Url> ParseUrl(std::string_view text);

// A request body that can be read once; getBody puts an equivalent one back.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual base::Result<std::string> ReadAll() = 0;
};
std::shared_ptr<RequestBody> NewStringBody(std::string bytes);

struct HttpRequest {
  std::string method;
  Url url;
  std::string host;  // the Host of the request: the address's host and port
  Header header;
  std::shared_ptr<RequestBody> body;  // null: no body
};

// A request with no headers and no body. Fails for an invalid method or address.
base::Result<HttpRequest> NewRequest(std::string_view method, std::string_view url);

// Reads the whole body and leaves an equivalent one in the request; "" without a body.
base::Result<std::string> getBody(HttpRequest& request);

}  // namespace orra::cloud
