#pragma once

// Request signing shared with the product's other programs: the string a request signs, the
// header-name characters of the sign-header list, and RSA-SHA256 signatures made with a
// PKCS #1 private key kept as Base64 text. The cloud checks the same string on its side.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orra::cloud {

// Names the fields a request's signature covers; absent: the default form.
inline constexpr std::string_view kSignHeadersKey = "X-Orra-Sign-Headers";

// HTTP header names in their canonical form ("x-orra-user-info" -> "X-Orra-User-Info"); a name
// with characters outside the token set is kept as it is and only matches exactly.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  // The first value, empty when absent.
  std::string Get(std::string_view name) const;
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// An absolute URL split the way the signing fields need it.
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

// Resolves one bracketed field of the sign-header list to its value.
using SignFieldResolver = base::Result<std::string> (*)(std::string_view field,
                                                        HttpRequest& request);

// The text a request's signature covers: the default "METHOD PATH QUERY BODY", or the fields
// named by X-Orra-Sign-Headers joined by single spaces.
base::Result<std::string> GetSignString(HttpRequest& request, SignFieldResolver resolver);
// "(body)", "(host)", "(path)", "(method)"; anything else: "Bad field %v".
base::Result<std::string> GetSignFieldValueDefault(std::string_view field, HttpRequest& request);
// True for a character that separates entries of the sign-header list.
bool isInvalidSignHeaderRune(char32_t r);
// Reads the whole body and leaves an equivalent one in the request; "" without a body.
base::Result<std::string> getBody(HttpRequest& request);

// A Unicode letter, a Unicode number or "-".
bool IsValid(char32_t r);

// RSASSA-PKCS1-v1_5 over SHA-256 of `data` with the key given as Base64 of PKCS #1 DER.
base::Result<std::string> RsaSignWithSha256(std::string_view private_key_text,
                                            std::string_view data);
// The cloud's side: true when `signature` is such a signature of `data` under the RSA public
// key in PEM form (SubjectPublicKeyInfo or PKCS #1).
bool RsaVerifyWithSha256(std::string_view public_key_pem, std::string_view data,
                         std::string_view signature);

}  // namespace orra::cloud
