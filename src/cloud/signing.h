#pragma once

// Request signing shared with the product's other programs: the string a request signs and the
// RSA-SHA256 signature made with a PKCS #1 private key kept as Base64 text. The cloud checks the
// same string on its side.

#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/http.h"

namespace orra::cloud {

// Names the fields a request's signature covers; absent: the default form.
inline constexpr std::string_view kSignHeadersKey = "X-Orra-Sign-Headers";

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

// RSASSA-PKCS1-v1_5 over SHA-256 of `data` with the key given as Base64 of PKCS #1 DER.
base::Result<std::string> RsaSignWithSha256(std::string_view private_key_text,
                                            std::string_view data);

}  // namespace orra::cloud
