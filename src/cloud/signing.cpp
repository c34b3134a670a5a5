/*
 * Builds the text a request signature covers and signs it with an RSA key. GetSignString either
 * joins method, path, query and body, or, when the kSignHeadersKey header names fields, joins each
 * named field's value. Parenthesised pseudo-fields come from a resolver such as
 * GetSignFieldValueDefault and other names from the request's headers. RsaSignWithSha256 decodes a
 * base64 PKCS#1 key and signs the data with SHA-256.
 */
#include "cloud/signing.h"

#include "base/utf8.h"
#include "cloud/headers.h"
#include "crypto/encoding.h"
#include "crypto/rsa.h"
#include "crypto/secure_memory.h"

namespace orra::cloud {

// Parentheses are allowed on top of header-valid runes, so pseudo-fields like (body) survive the
// split intact.
bool isInvalidSignHeaderRune(char32_t r) {
  return !(r == U'(' || r == U')' || headers::IsValid(r));
}

base::Result<std::string> GetSignFieldValueDefault(std::string_view field, HttpRequest& request) {
  if (field == "(body)") return getBody(request);
  if (field == "(host)") return request.host;
  if (field == "(path)") return request.url.RequestURI();
  if (field == "(method)") return request.method;
  return base::Fail(base::Errorf("Bad field {}", field));
}

base::Result<std::string> GetSignString(HttpRequest& request, SignFieldResolver resolver) {
  const std::string sign_headers = request.header.Get(kSignHeadersKey);
  if (sign_headers.empty()) {
    auto body = getBody(request);
    if (!body) return base::Fail(body.error());
    // Parts are joined by single spaces even when empty, so a request with no query reads e.g.
    // "POST /a  {}" with two spaces.
    return request.method + " " + request.url.path + " " + request.url.raw_query + " " + *body;
  }
  // Split at separator runes; an invalid UTF-8 byte reads as U+FFFD and separates too.
  std::vector<std::string> fields;
  std::string current;
  std::string_view rest = sign_headers;
  while (!rest.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    const size_t size = d.size == 0 ? 1 : d.size;
    const char32_t rune = d.size == 0 ? U'\uFFFD' : d.rune;
    if (isInvalidSignHeaderRune(rune)) {
      if (!current.empty()) fields.push_back(std::move(current));
      current.clear();
    } else {
      current.append(rest.substr(0, size));
    }
    rest.remove_prefix(size);
  }
  if (!current.empty()) fields.push_back(std::move(current));
  if (fields.empty()) {
    return base::Fail(base::Errorf("No available field in {}: {}", kSignHeadersKey, sign_headers));
  }
  std::string out;
  for (const std::string& field : fields) {
    // A leading '(' marks a pseudo-field for the resolver. With the default resolver, an unknown
    // name such as (x) fails the whole string.
    if (field.front() == '(') {
      auto value = resolver(field, request);
      if (!value) return base::Fail(value.error());
      out += *value;
    } else {
      out += request.header.Get(field);
    }
    out += ' ';
  }
  // Drops the trailing space. fields is non-empty here, so out holds at least one space to remove.
  out.pop_back();
  return out;
}

base::Result<std::string> RsaSignWithSha256(std::string_view private_key_text,
                                            std::string_view data) {
  auto der = crypto::Base64Decode(private_key_text);
  if (!der) {
    return base::Fail(base::Wrapf(der.error(), "private key decode error: {}", der.error()));
  }
  auto key = crypto::ParsePkcs1PrivateKey(*der);
  crypto::Wipe(*der);  // the key lives on only inside OpenSSL's object
  if (!key) {
    return base::Fail(base::Wrapf(key.error(), "ParsePKCS1PrivateKey err: {}", key.error()));
  }
  auto signature = crypto::RsaSignSha256(key->get(), data);
  if (!signature) {
    return base::Fail(base::Wrapf(signature.error(), "Error from signing:: {}", signature.error()));
  }
  return signature;
}

}  // namespace orra::cloud
