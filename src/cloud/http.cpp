/*
 * Prepares HTTP requests for sending. NewRequest checks the method against the token set and hands
 * the address to ParseUrl, which rejects control bytes, bad schemes, escapes, hosts and ports and
 * splits the rest into a Url whose accessors derive hostname, port, escaped path and request URI.
 * Header stores values under canonical names so any casing reaches one entry, and getBody reads
 * the one-shot body and installs an equal one.
 */
#include "cloud/http.h"

#include <cctype>
#include <utility>

#include "base/text.h"

namespace orra::cloud {
namespace {

bool IsTokenByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int UnHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that may stand unescaped in a path.
bool PathByteNeedsNoEscape(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// A raw path whose escaping can be kept as written.
bool IsValidPathEncoding(std::string_view s) {
  // Bytes in this first set, '%' and brackets included, are taken as written; any other byte, such
  // as a space, must need no escape, or EscapedPath re-escapes the decoded path.
  for (unsigned char c : s) {
    if (std::string_view("!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    if (!PathByteNeedsNoEscape(c)) return false;
  }
  return true;
}

std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (PathByteNeedsNoEscape(c)) {
      out += static_cast<char>(c);
    } else {
      // Each other byte becomes '%' plus the uppercase hex of its high and low nibble: a space
      // (0x20) gives "%20", and '%' itself gives "%25".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two bytes after '%': for a trailing "%4", i + 2 equals the size, so it fails
    // quoting "%4".
    const bool complete = i + 2 < s.size();
    const int hi = complete ? UnHex(s[i + 1]) : -1;
    const int lo = complete ? UnHex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
    }
    // "%2F" decodes to 2 * 16 + 15 = 47, a '/'; i then skips both digits, and '+' stays as
    // written.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsValidHostByte(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

base::Error ValidateHost(std::string_view url, std::string_view host) {
  for (unsigned char c : host) {
    if (!IsValidHostByte(c)) {
      return base::Errorf("parse {}: invalid character {} in host name", base::Quote(url),
                          base::Quote(std::string(1, static_cast<char>(c))));
    }
  }
  // The port, if any, follows the last ':' outside the brackets.
  size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  // No colon, or the last colon inside brackets as in "[::1]" (colon at 3, bracket at 4), means
  // there is no port.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {};
  }
  if (host.front() == '[' && bracket == std::string_view::npos) {
    return base::Errorf("parse {}: missing ']' in host", base::Quote(url));
  }
  // Without brackets only one colon may appear: "a:b:80" fails, quoting from its first colon,
  // ":b:80".
  if (host.front() != '[' && host.find(':') != colon) {
    return base::Errorf("parse {}: invalid port {} after host", base::Quote(url),
                        base::Quote(host.substr(host.find(':'))));
  }
  // The port must be all digits; an empty one, as in "host:", passes.
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') {
      return base::Errorf("parse {}: invalid port {} after host", base::Quote(url),
                          base::Quote(host.substr(colon)));
    }
  }
  return {};
}

class StringBody : public RequestBody {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Hands the bytes over and leaves the body empty, so a second read yields ""; getBody therefore
  // replaces the body after reading.
  base::Result<std::string> ReadAll() override { return std::exchange(bytes_, std::string()); }

 private:
  std::string bytes_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  // The first byte and each one after '-' are uppercased, the rest lowercased: "CONTENT-type"
  // becomes "Content-Type".
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)] = {std::move(value)};
}

std::string Header::Get(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  // An absent name, an entry with no values and an empty first value all give "".
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string Url::Hostname() const {
  std::string_view h = host;
  // "[::1]:8080" finds ']' at 4 and returns substr(1, 3), "::1"; without ']' everything after '['
  // is returned.
  if (!h.empty() && h.front() == '[') {
    const size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? h.npos : end - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  // Searching from ']' skips the colons inside an IPv6 address, so "[::1]:8080" gives "8080"; a
  // missing ']' gives no port.
  if (!h.empty() && h.front() == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  const size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string Url::EscapedPath() const {
  // Keeping the raw form preserves escapes such as "%2F" that decoding turned into '/'; otherwise
  // "/a b" is escaped anew to "/a%20b".
  if (!raw_path.empty() && IsValidPathEncoding(raw_path)) return raw_path;
  return EscapePath(path);
}

std::string Url::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out.push_back('/');
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

base::Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return base::Fail(
          base::Errorf("parse {}: net/url: invalid control character in URL", base::Quote(text)));
    }
  }
  Url url;
  // The fragment after the first '#' is dropped and never stored.
  std::string_view rest = text.substr(0, text.find('#'));
  const size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return base::Fail(base::Errorf("parse {}: missing protocol scheme", base::Quote(text)));
  }
  for (size_t i = 0; i < scheme_end; ++i) {
    const unsigned char c = rest[i];
    if (!std::isalpha(c) && (i == 0 || (!std::isdigit(c) && c != '+' && c != '-' && c != '.'))) {
      return base::Fail(base::Errorf("parse {}: first path segment in URL cannot contain colon",
                                     base::Quote(text)));
    }
  }
  url.scheme = base::ToLowerAscii(rest.substr(0, scheme_end));
  rest.remove_prefix(scheme_end + 3);
  // The query is cut at the first '?' before authority and path separate, so a '?' also ends the
  // host.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    url.force_query = url.raw_query.empty();
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The last '@' ends the user info, which is then percent-decoded.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    auto user_info = Unescape(authority.substr(0, at));
    if (!user_info) {
      return base::Fail(base::Errorf("parse {}: {}", base::Quote(text), user_info.error()));
    }
    url.user_info = std::move(*user_info);
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty()) {
    if (base::Error e = ValidateHost(text, authority); e.failed()) return base::Fail(e);
  }
  url.host = std::string(authority);
  if (slash != std::string_view::npos) {
    url.raw_path = std::string(rest.substr(slash));
    auto decoded = Unescape(url.raw_path);
    if (!decoded) {
      return base::Fail(base::Errorf("parse {}: {}", base::Quote(text), decoded.error()));
    }
    url.path = std::move(*decoded);
  }
  return url;
}

std::shared_ptr<RequestBody> NewStringBody(std::string bytes) {
  return std::make_shared<StringBody>(std::move(bytes));
}

base::Result<HttpRequest> NewRequest(std::string_view method, std::string_view url) {
  if (method.empty()) method = "GET";
  for (unsigned char c : method) {
    if (!IsTokenByte(c)) {
      return base::Fail(base::Errorf("invalid HTTP method {}", base::Quote(method)));
    }
  }
  auto parsed = ParseUrl(url);
  if (!parsed) return base::Fail(parsed.error());
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(*parsed);
  request.host = request.url.host;
  return request;
}

base::Result<std::string> getBody(HttpRequest& request) {
  if (!request.body) return std::string();
  auto bytes = request.body->ReadAll();
  if (!bytes) return base::Fail(bytes.error());
  // The read consumed the old body, so a new one with the same bytes goes back for whoever sends
  // the request.
  request.body = NewStringBody(*bytes);
  return bytes;
}

}  // namespace orra::cloud
